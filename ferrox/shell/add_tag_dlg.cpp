#include "ferrox/shell/add_tag_dlg.h"

#include "ferrox/shell/dialog_text.h"
#include "resources/ferrox_resource.h"

namespace ferrox {
namespace {

struct TypeChoice {
    const wchar_t* text;
    VARTYPE type;
};
constexpr TypeChoice dataTypes[] = {{L"Byte", VT_I1}, {L"Long", VT_I4}, {L"Float", VT_R4}, {L"Double", VT_R8}};
constexpr const wchar_t* objectTypes[] = {L"Coil", L"Discrete input", L"Holding register", L"Input register"};

} // namespace

CAddTagDlg::CAddTagDlg(bool noModbusObject) : ui::Dialog(IDD_ADD_TAG), noModbusObject_(noModbusObject) {}

BOOL CAddTagDlg::onInitDialog()
{
    ::CheckRadioButton(hwnd(), IDC_TAG_SINGLE, IDC_TAG_MULTIPLE, IDC_TAG_SINGLE);
    multiple = false;
    for (const TypeChoice& t : dataTypes)
        ::SendMessageW(item(IDC_TAG_TYPE), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t.text));
    for (const wchar_t* text : objectTypes)
        ::SendMessageW(item(IDC_TAG_OBJECT), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    ::SendMessageW(item(IDC_TAG_TYPE), CB_SETCURSEL, 0, 0);
    ::SendMessageW(item(IDC_TAG_OBJECT), CB_SETCURSEL, 0, 0);
    setItemText(IDC_TAG_ADDRESS, L"0");
    if (noModbusObject_)
        for (int id : {IDC_TAG_OBJECT, IDC_TAG_OBJECT_LABEL, IDC_TAG_ADDRESS, IDC_TAG_ADDRESS_LABEL})
            ::EnableWindow(item(id), FALSE);
    return TRUE;
}

void CAddTagDlg::chooseMultiple(bool on)
{
    multiple = on;
    for (int id : {IDC_TAG_COUNT, IDC_TAG_COUNT_LABEL, IDC_TAG_START, IDC_TAG_START_LABEL})
        ::EnableWindow(item(id), on ? TRUE : FALSE);
    setItemText(IDC_TAG_NAME_LABEL, on ? L"Prefix name:" : L"Name:");
    setItemText(IDC_TAG_ADDRESS_LABEL, on ? L"Start address:" : L"Address:");
}

bool CAddTagDlg::onCommand(int id, int notifyCode, HWND control)
{
    if ((id == IDC_TAG_SINGLE || id == IDC_TAG_MULTIPLE) && notifyCode == BN_CLICKED) {
        chooseMultiple(id == IDC_TAG_MULTIPLE);
        return true;
    }
    return ui::Dialog::onCommand(id, notifyCode, control);
}

void CAddTagDlg::onDestroy()
{
    const auto typeIndex = ::SendMessageW(item(IDC_TAG_TYPE), CB_GETCURSEL, 0, 0);
    dataType = typeIndex >= 0 && typeIndex < static_cast<LRESULT>(std::size(dataTypes)) ? dataTypes[typeIndex].type
                                                                                          : VARTYPE{1};
    objectType = static_cast<int>(::SendMessageW(item(IDC_TAG_OBJECT), CB_GETCURSEL, 0, 0)) + 1;
    const int addressValue = decimalValue(itemText(IDC_TAG_ADDRESS));
    if (multiple) {
        prefix = itemText(IDC_TAG_NAME);
        startAddress = addressValue;
        count = decimalValue(itemText(IDC_TAG_COUNT));
        startNumber = decimalValue(itemText(IDC_TAG_START));
    } else {
        name = itemText(IDC_TAG_NAME);
        address = addressValue;
    }
}

} // namespace ferrox
