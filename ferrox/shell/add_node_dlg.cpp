/*
 * Runs the dialog in which a node's settings are entered or edited. onInitDialog fills the lists
 * and the default values, and fillIn then overwrites them when the dialog was made with settings.
 * Input stays in the controls until OK, when readFields copies it to the inherited NodeFields
 * members and apply decides whether the dialog may close; simulate alone also follows its box at
 * once. The index in the protocol list is the Protocol value less one, and showFieldsFor, fillIn
 * and readFields convert by that rule.
 */
#include "ferrox/shell/add_node_dlg.h"

#include <commctrl.h>

#include <cwchar>

#include "ferrox/transport/modbus_port.h"
#include "ferrox/shell/dialog_text.h"
#include "resources/ferrox_resource.h"

namespace ferrox {
namespace {

void addChoice(HWND list, const wchar_t* text)
{
    ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

int chosenIndex(HWND list)
{
    return static_cast<int>(::SendMessageW(list, CB_GETCURSEL, 0, 0));
}

void show(HWND control, bool visible)
{
    ::ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
}

} // namespace

CAddNodeDlg::CAddNodeDlg() : ui::Dialog(IDD_ADD_NODE) {}

CAddNodeDlg::CAddNodeDlg(Settings editing)
    : ui::Dialog(IDD_ADD_NODE), editing_(true), initial_(std::move(editing))
{
}

BOOL CAddNodeDlg::onInitDialog()
{
    // The order must match NodeFields::Protocol: index 0 is modbusRtu (1) and index 2 is emptyNode
    // (3).
    for (const wchar_t* text : {L"Modbus RTU", L"Modbus TCP", L"Empty node"})
        addChoice(item(IDC_NODE_PROTOCOL), text);
    for (const wchar_t* text : {L"9600", L"19200", L"38400", L"57600", L"115200"})
        addChoice(item(IDC_NODE_SPEED), text);
    std::vector<std::wstring> ports;
    if (modbus::enumerateComPorts(ports))
        for (const std::wstring& p : ports)
            addChoice(item(IDC_NODE_PORT), p.c_str());
    ::SendMessageW(item(IDC_NODE_PROTOCOL), CB_SETCURSEL, 0, 0);
    ::SendMessageW(item(IDC_NODE_PORT), CB_SETCURSEL, ports.empty() ? static_cast<WPARAM>(-1) : 0, 0);
    ::SendMessageW(item(IDC_NODE_SPEED), CB_SETCURSEL, 0, 0);
    setItemText(IDC_NODE_SLAVE, L"1");
    ::SendMessageW(item(IDC_NODE_IP), IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
    setItemText(IDC_NODE_TCP_PORT, L"502");
    setItemText(IDC_NODE_ASIDE_AFTER, std::to_wstring(setAsideAfter));
    setItemText(IDC_NODE_ASIDE_FOR, std::to_wstring(setAsideFor));
    // Last, so that the node's own settings replace the defaults above and the port list is there
    // to be searched.
    if (editing_)
        fillIn(initial_);
    return TRUE;
}

void CAddNodeDlg::fillIn(const Settings& s)
{
    ::SetWindowTextW(hwnd(), L"Edit node");
    setItemText(IDC_NODE_NAME, s.name);
    ::SendMessageW(item(IDC_NODE_NAME), EM_SETREADONLY, TRUE, 0);
    // An unknown protocol falls back to the empty node: modbusTcp (2) gives index 1, while 0 or 7
    // gives index 2.
    const int choice = s.protocol >= modbusRtu && s.protocol <= emptyNode ? s.protocol - 1 : emptyNode - 1;
    ::SendMessageW(item(IDC_NODE_PROTOCOL), CB_SETCURSEL, static_cast<WPARAM>(choice), 0);
    enableItem(IDC_NODE_PROTOCOL, false);
    // Setting the selection from code sends no CBN_SELCHANGE, so the fields are shown or hidden
    // here.
    showFieldsFor(choice);
    if (s.protocol == modbusRtu) {
        // A port the system has not now is still the node's.
        HWND ports = item(IDC_NODE_PORT);
        LRESULT at = ::SendMessageW(ports, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                    reinterpret_cast<LPARAM>(s.port.c_str()));
        if (at == CB_ERR)
            at = ::SendMessageW(ports, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s.port.c_str()));
        ::SendMessageW(ports, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
        setItemText(IDC_NODE_SPEED, std::to_wstring(s.speed));
    } else if (s.protocol == modbusTcp) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::swscanf(s.ipAddress.c_str(), L"%u.%u.%u.%u", &a, &b, &c, &d) == 4)
            ::SendMessageW(item(IDC_NODE_IP), IPM_SETADDRESS, 0,
                           MAKEIPADDRESS(a & 0xFF, b & 0xFF, c & 0xFF, d & 0xFF));
        setItemText(IDC_NODE_TCP_PORT, std::to_wstring(s.tcpPort));
    }
    setItemText(IDC_NODE_SLAVE, std::to_wstring(s.slave));
    setItemText(IDC_NODE_ASIDE_AFTER, std::to_wstring(s.setAsideAfter));
    setItemText(IDC_NODE_ASIDE_FOR, std::to_wstring(s.setAsideFor));
    ::SendMessageW(item(IDC_NODE_SIMULATE), BM_SETCHECK, s.simulate ? BST_CHECKED : BST_UNCHECKED, 0);
    simulate = s.simulate;
}

// An index that is neither RTU nor TCP, such as 2 or the -1 of no selection, hides the connection
// fields of both.
void CAddNodeDlg::showFieldsFor(int choice) const
{
    const bool rtu = choice == modbusRtu - 1;
    const bool tcp = choice == modbusTcp - 1;
    for (int id : {IDC_NODE_PORT, IDC_NODE_SPEED_LABEL, IDC_NODE_SPEED})
        show(item(id), rtu);
    for (int id : {IDC_NODE_IP, IDC_NODE_TCP_PORT_LABEL, IDC_NODE_TCP_PORT})
        show(item(id), tcp);
    // One label stands before the port list and the IP address, so it is shown for either protocol
    // and renamed.
    show(item(IDC_NODE_PORT_LABEL), rtu || tcp);
    setItemText(IDC_NODE_PORT_LABEL, tcp ? L"IP:" : L"Port:");
    for (int id : {IDC_NODE_SLAVE, IDC_NODE_SLAVE_LABEL, IDC_NODE_ASIDE_AFTER_LABEL, IDC_NODE_ASIDE_AFTER,
                   IDC_NODE_ASIDE_FOR_LABEL, IDC_NODE_ASIDE_FOR, IDC_NODE_ASIDE_UNIT_LABEL})
        show(item(id), rtu || tcp);
}

bool CAddNodeDlg::onCommand(int id, int notifyCode, HWND control)
{
    if (id == IDC_NODE_PROTOCOL && notifyCode == CBN_SELCHANGE) {
        showFieldsFor(chosenIndex(item(IDC_NODE_PROTOCOL)));
        return true;
    }
    if (id == IDC_NODE_SIMULATE && notifyCode == BN_CLICKED) {
        simulate = ::SendMessageW(item(IDC_NODE_SIMULATE), BM_GETCHECK, 0, 0) == BST_CHECKED;
        return true;
    }
    if (id == IDOK) {
        readFields();
        // Without apply the dialog closes at once. A false result leaves it open with what was
        // typed, and the next OK reads the fields again.
        if (!apply || apply(*this))
            endDialog(IDOK);
        return true;
    }
    return ui::Dialog::onCommand(id, notifyCode, control);
}

void CAddNodeDlg::readFields()
{
    name = itemText(IDC_NODE_NAME);
    slave = decimalValue(itemText(IDC_NODE_SLAVE));
    simulate = ::SendMessageW(item(IDC_NODE_SIMULATE), BM_GETCHECK, 0, 0) == BST_CHECKED;
    const int choice = chosenIndex(item(IDC_NODE_PROTOCOL));
    // No selection is -1 and so becomes noChoice, 0.
    protocol = choice + 1;
    setAsideAfter = decimalValue(itemText(IDC_NODE_ASIDE_AFTER));
    setAsideFor = decimalValue(itemText(IDC_NODE_ASIDE_FOR));
    // Just the connection fields of the chosen protocol are read; the others keep what they held,
    // so a user of the result looks at protocol first.
    if (choice == modbusRtu - 1) {
        port = chosenIndex(item(IDC_NODE_PORT)) >= 0 ? itemText(IDC_NODE_PORT) : std::wstring();
        speed = decimalValue(itemText(IDC_NODE_SPEED));
    } else if (choice == modbusTcp - 1) {
        DWORD address = 0;
        ::SendMessageW(item(IDC_NODE_IP), IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
        wchar_t text[32];
        std::swprintf(text, 32, L"%i.%i.%i.%i", static_cast<int>(FIRST_IPADDRESS(address)),
                      static_cast<int>(SECOND_IPADDRESS(address)), static_cast<int>(THIRD_IPADDRESS(address)),
                      static_cast<int>(FOURTH_IPADDRESS(address)));
        ipAddress = text;
        tcpPort = decimalValue(itemText(IDC_NODE_TCP_PORT));
    }
}

} // namespace ferrox
