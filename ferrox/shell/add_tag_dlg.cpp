/*
 * Lets the operator describe one tag or a numbered series, and how registers become its value. The
 * tables give the lists their texts and turn a chosen index back into a type or encoding, so a
 * list must keep the order of its table. A change of object type, encoding or scaling runs
 * enableValueFields and then chooseNaturalType, in that order, because the first may reset what
 * the second reads. chosenFormat turns the controls into a ValueFormat, both for these updates and
 * for the final read in onDestroy, which fills the public members.
 */
#include "ferrox/shell/add_tag_dlg.h"

#include "ferrox/shell/dialog_text.h"
#include "resources/ferrox_resource.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <iterator>

namespace ferrox {
namespace {

using modbus::Encoding;

struct TypeChoice {
    const wchar_t* text;
    VARTYPE type;
};
constexpr TypeChoice dataTypes[] = {{L"Byte", VT_I1},    {L"Long", VT_I4},    {L"Float", VT_R4},
                                    {L"Double", VT_R8},  {L"Short", VT_I2},   {L"Word", VT_UI2},
                                    {L"DWord", VT_UI4},  {L"LLong", VT_I8},   {L"Boolean", VT_BOOL},
                                    {L"String", VT_BSTR}};
// The list index plus one is the object type, which enableValueFields compares with
// config::objectCoil and the others and which onDestroy stores.
constexpr const wchar_t* objectTypes[] = {L"Coil", L"Discrete input", L"Holding register", L"Input register"};

struct EncodingChoice {
    const wchar_t* text;
    Encoding encoding;
};
constexpr EncodingChoice encodings[] = {
    {L"Default (16-bit)", Encoding::none}, {L"16-bit unsigned", Encoding::uint16},
    {L"16-bit signed", Encoding::int16},   {L"32-bit signed", Encoding::int32},
    {L"32-bit unsigned", Encoding::uint32}, {L"32-bit float", Encoding::float32},
    {L"64-bit signed", Encoding::int64},   {L"64-bit double", Encoding::float64},
    {L"Bit of a register", Encoding::bit}, {L"Text", Encoding::text},
};
constexpr const wchar_t* wordOrders[] = {L"High word first", L"Low word first"};

// These go off together for a node without a device. The units field is not among them and stays
// open, and the box for writes to the device is handled apart.
constexpr int valueFields[] = {IDC_TAG_ENCODING, IDC_TAG_ENCODING_LABEL, IDC_TAG_ORDER, IDC_TAG_ORDER_LABEL,
                               IDC_TAG_BIT,      IDC_TAG_BIT_LABEL,      IDC_TAG_LENGTH, IDC_TAG_LENGTH_LABEL,
                               IDC_TAG_SWAP,     IDC_TAG_SCALE,          IDC_TAG_CLAMP,  IDC_TAG_RAW_LOW,
                               IDC_TAG_RAW_LOW_LABEL, IDC_TAG_RAW_HIGH,  IDC_TAG_RAW_HIGH_LABEL,
                               IDC_TAG_EU_LOW,   IDC_TAG_EU_LOW_LABEL,   IDC_TAG_EU_HIGH, IDC_TAG_EU_HIGH_LABEL};
constexpr int scalingFields[] = {IDC_TAG_CLAMP,         IDC_TAG_RAW_LOW,  IDC_TAG_RAW_LOW_LABEL,
                                 IDC_TAG_RAW_HIGH,      IDC_TAG_RAW_HIGH_LABEL, IDC_TAG_EU_LOW,
                                 IDC_TAG_EU_LOW_LABEL,  IDC_TAG_EU_HIGH,  IDC_TAG_EU_HIGH_LABEL};

LRESULT selection(HWND list)
{
    return ::SendMessageW(list, CB_GETCURSEL, 0, 0);
}

// A number typed into a field; NaN when it is none, which the addition refuses.
double numberValue(const std::wstring& text)
{
    wchar_t* end = nullptr;
    const double value = std::wcstod(text.c_str(), &end);
    // wcstod leaves end at the start when it read nothing. Blanks after the number are accepted
    // and other characters are not: "12 " gives 12, "12x" gives NaN.
    if (end == text.c_str())
        return std::nan("");
    while (*end == L' ')
        ++end;
    return *end == 0 ? value : std::nan("");
}

void enable(HWND control, bool on)
{
    ::EnableWindow(control, on ? TRUE : FALSE);
}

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
    for (const EncodingChoice& e : encodings)
        ::SendMessageW(item(IDC_TAG_ENCODING), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.text));
    for (const wchar_t* text : wordOrders)
        ::SendMessageW(item(IDC_TAG_ORDER), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    for (const int list : {IDC_TAG_TYPE, IDC_TAG_OBJECT, IDC_TAG_ENCODING, IDC_TAG_ORDER})
        ::SendMessageW(item(list), CB_SETCURSEL, 0, 0);
    setItemText(IDC_TAG_ADDRESS, L"0");
    setItemText(IDC_TAG_BIT, L"0");
    setItemText(IDC_TAG_LENGTH, L"8");
    setItemText(IDC_TAG_RAW_LOW, L"0");
    setItemText(IDC_TAG_RAW_HIGH, L"65535");
    setItemText(IDC_TAG_EU_LOW, L"0");
    setItemText(IDC_TAG_EU_HIGH, L"100");
    if (noModbusObject_)
        for (int id : {IDC_TAG_OBJECT, IDC_TAG_OBJECT_LABEL, IDC_TAG_ADDRESS, IDC_TAG_ADDRESS_LABEL})
            enable(item(id), false);
    enableValueFields();
    return TRUE;
}

// The name and address fields serve both modes, so just their labels change; onDestroy looks at
// multiple to decide which members they fill.
void CAddTagDlg::chooseMultiple(bool on)
{
    multiple = on;
    for (int id : {IDC_TAG_COUNT, IDC_TAG_COUNT_LABEL, IDC_TAG_START, IDC_TAG_START_LABEL})
        enable(item(id), on);
    setItemText(IDC_TAG_NAME_LABEL, on ? L"Prefix name:" : L"Name:");
    setItemText(IDC_TAG_ADDRESS_LABEL, on ? L"Start address:" : L"Address:");
}

void CAddTagDlg::enableValueFields()
{
    if (noModbusObject_) {
        for (const int id : valueFields)
            enable(item(id), false);
        enable(item(IDC_TAG_TO_DEVICE), false);
        return;
    }
    const LRESULT object = selection(item(IDC_TAG_OBJECT)) + 1;
    const bool registers = object == config::objectHoldingRegister || object == config::objectInputRegister;
    // Coils and discrete inputs have no encoding, so the choice goes back to the first entry
    // before chosenFormat reads it; otherwise an earlier 32-bit choice would keep the word order
    // enabled.
    if (!registers)
        ::SendMessageW(item(IDC_TAG_ENCODING), CB_SETCURSEL, 0, 0);
    const Encoding encoding = chosenFormat().encoding;
    // Text may fill several registers too, but it is offered no word order.
    const bool wide = modbus::registerCount(chosenFormat()) > 1 && encoding != Encoding::text;
    const bool writable = object == config::objectCoil || object == config::objectHoldingRegister;
    // A disabled box keeps its check mark and onDestroy reads the mark alone, so it is cleared
    // when the object type cannot be written.
    if (!writable)
        ::CheckDlgButton(hwnd(), IDC_TAG_TO_DEVICE, BST_UNCHECKED);
    enable(item(IDC_TAG_TO_DEVICE), writable);
    enable(item(IDC_TAG_ENCODING), registers);
    enable(item(IDC_TAG_ENCODING_LABEL), registers);
    enable(item(IDC_TAG_ORDER), wide);
    enable(item(IDC_TAG_ORDER_LABEL), wide);
    enable(item(IDC_TAG_BIT), encoding == Encoding::bit);
    enable(item(IDC_TAG_BIT_LABEL), encoding == Encoding::bit);
    enable(item(IDC_TAG_LENGTH), encoding == Encoding::text);
    enable(item(IDC_TAG_LENGTH_LABEL), encoding == Encoding::text);
    enable(item(IDC_TAG_SWAP), registers);
    const bool scalable = encoding != Encoding::text;
    // Cleared before the box is read below, so that choosing Text also turns the scaling fields
    // off.
    if (!scalable)
        ::CheckDlgButton(hwnd(), IDC_TAG_SCALE, BST_UNCHECKED);
    enable(item(IDC_TAG_SCALE), scalable);
    const bool scaled = ::IsDlgButtonChecked(hwnd(), IDC_TAG_SCALE) == BST_CHECKED;
    for (const int id : scalingFields)
        enable(item(id), scaled);
}

void CAddTagDlg::chooseNaturalType()
{
    // The type follows the format as it stands now and replaces an earlier choice of the operator;
    // a type that is not in dataTypes leaves the selection alone.
    const std::uint16_t type = modbus::naturalType(chosenFormat());
    for (std::size_t i = 0; i < std::size(dataTypes); ++i)
        if (dataTypes[i].type == type)
            ::SendMessageW(item(IDC_TAG_TYPE), CB_SETCURSEL, i, 0);
}

modbus::ValueFormat CAddTagDlg::chosenFormat() const
{
    modbus::ValueFormat f;
    const LRESULT e = selection(item(IDC_TAG_ENCODING));
    if (e >= 0 && e < static_cast<LRESULT>(std::size(encodings)))
        f.encoding = encodings[e].encoding;
    // A word order left over from a wider encoding is not taken for a value of one register.
    if (modbus::registerCount(f) > 1 && selection(item(IDC_TAG_ORDER)) == 1)
        f.order = modbus::WordOrder::lowFirst;
    // The box keeps its mark while disabled, so the mark counts just when the box can be used.
    f.byteSwap = ::IsWindowEnabled(item(IDC_TAG_SWAP)) && ::IsDlgButtonChecked(hwnd(), IDC_TAG_SWAP) == BST_CHECKED;
    // Clamped rather than cut to 8 bits, so that a wrong entry does not turn into a plausible one:
    // 261 gives 255, not bit 5.
    if (f.encoding == Encoding::bit)
        f.bit = static_cast<std::uint8_t>(std::clamp(decimalValue(itemText(IDC_TAG_BIT)), 0, 255));
    // Clamped for the same reason: 65544 gives 65535, where a plain cast would give 8.
    if (f.encoding == Encoding::text)
        f.length = static_cast<std::uint16_t>(std::clamp(decimalValue(itemText(IDC_TAG_LENGTH)), 0, 65535));
    if (::IsWindowEnabled(item(IDC_TAG_SCALE)) && ::IsDlgButtonChecked(hwnd(), IDC_TAG_SCALE) == BST_CHECKED)
        f.scaling = modbus::Scaling{numberValue(itemText(IDC_TAG_RAW_LOW)), numberValue(itemText(IDC_TAG_RAW_HIGH)),
                                    numberValue(itemText(IDC_TAG_EU_LOW)), numberValue(itemText(IDC_TAG_EU_HIGH)),
                                    ::IsDlgButtonChecked(hwnd(), IDC_TAG_CLAMP) == BST_CHECKED};
    return f;
}

bool CAddTagDlg::onCommand(int id, int notifyCode, HWND control)
{
    if ((id == IDC_TAG_SINGLE || id == IDC_TAG_MULTIPLE) && notifyCode == BN_CLICKED) {
        chooseMultiple(id == IDC_TAG_MULTIPLE);
        return true;
    }
    if ((id == IDC_TAG_OBJECT || id == IDC_TAG_ENCODING) && notifyCode == CBN_SELCHANGE) {
        enableValueFields();
        chooseNaturalType();
        return true;
    }
    if (id == IDC_TAG_SCALE && notifyCode == BN_CLICKED) {
        enableValueFields();
        chooseNaturalType();
        return true;
    }
    return ui::Dialog::onCommand(id, notifyCode, control);
}

// The controls can still be read here, because a window gets WM_DESTROY before its children do.
// This runs after Cancel as well as after OK.
void CAddTagDlg::onDestroy()
{
    const auto typeIndex = selection(item(IDC_TAG_TYPE));
    dataType = typeIndex >= 0 && typeIndex < static_cast<LRESULT>(std::size(dataTypes)) ? dataTypes[typeIndex].type
                                                                                          : VARTYPE{1};
    // No selection gives 0, which is none of the listed types.
    objectType = static_cast<int>(selection(item(IDC_TAG_OBJECT))) + 1;
    const int addressValue = decimalValue(itemText(IDC_TAG_ADDRESS));
    // A node without a device gets a default format, whatever the disabled controls show.
    format.value = noModbusObject_ ? modbus::ValueFormat{} : chosenFormat();
    format.units = itemText(IDC_TAG_UNITS);
    format.toDevice = !noModbusObject_ && ::IsDlgButtonChecked(hwnd(), IDC_TAG_TO_DEVICE) == BST_CHECKED;
    // The members of the other mode keep their starting values.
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
