/*
 * Turns a result code into text for a client. The fixed English table is searched first, and the
 * system's messages are asked only for codes it lacks, so the requested locale has no effect on
 * the table's codes. A system message passes through language fallbacks and loses its closing line
 * break; either kind of text is then copied into COM memory for the caller.
 */
#include "fxl/opc/server/error_string.h"

#include <iterator>

#include "fxl/os/win32/com/allocator.h"
#include "fxl/os/win32/system_message.h"
#include "idl/opc_error.h"

namespace fxl::opc {

namespace {

// One row of the table; text points at a string literal, so a pointer handed out stays valid for
// the whole run.
struct ErrorText {
    HRESULT code;
    const wchar_t* text;
};

// English only, whatever the locale.
constexpr ErrorText errorTexts[] = {
    {OPC_E_INVALIDHANDLE, L"The value of the handle is invalid."},
    {OPC_E_BADTYPE, L"The server cannot convert the data between the specified format and/or requested data type and the canonical data type."},
    {OPC_E_PUBLIC, L"The requested operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, L"The item's access rights do not allow the operation."},
    {OPC_E_UNKNOWNITEMID, L"The item ID is not defined in the server address space or no longer exists in the server address space."},
    {OPC_E_INVALIDITEMID, L"The item ID does not conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, L"The filter string was not valid."},
    {OPC_E_UNKNOWNPATH, L"The item's access path is not known to the server."},
    {OPC_E_RANGE, L"The value was out of range."},
    {OPC_E_DUPLICATENAME, L"Duplicate name not allowed."},
    {OPC_S_UNSUPPORTEDRATE, L"The server does not support the requested data rate but will use the closest available rate."},
    {OPC_S_CLAMP, L"A value passed to write was accepted but the output was clamped."},
    {OPC_S_INUSE, L"The operation cannot be performed because the object is bering referenced."},
    {OPC_E_INVALIDCONFIGFILE, L"The server's configuration file is an invalid format."},
    {OPC_E_NOTFOUND, L"The requested object (e.g. a public group) was not found."},
    {OPC_E_INVALID_PID, L"The specified property ID is not valid for the item."},
    {OPC_E_DEADBANDNOTSET, L"The item deadband has not been set for this item."},
    {OPC_E_DEADBANDNOTSUPPORTED, L"The item does not support deadband."},
    {OPC_E_NOBUFFERING, L" The server does not support buffering of data items that are collected at a faster rate than the group update rate."},
    {OPC_E_INVALIDCONTINUATIONPOINT, L"The continuation point is not valid."},
    {OPC_S_DATAQUEUEOVERFLOW, L"Not every detected change has been returned since the server's buffer reached its limit and had to purge out the oldest data."},
    {OPC_E_RATENOTSET, L"There is no sampling rate set for the specified item."},
    {OPC_E_NOTSUPPORTED, L"The server does not support writing of quality and/or timestamp."},
    {OPCCPX_E_TYPE_CHANGED, L"The dictionary and/or type description for the item has changed."},
    {OPCCPX_E_FILTER_DUPLICATE, L"A data filter item with the specified name already exists."},
    {OPCCPX_E_FILTER_INVALID, L"The data filter value does not conform to the server's syntax."},
    {OPCCPX_E_FILTER_ERROR, L"An error occurred when the filter value was applied to the source data."},
    {OPCCPX_S_FILTER_NO_DATA, L" The item value is empty because the data filter has excluded all fields."},
    {FX_E_MODBUS_ILLEGAL_FUNCTION, L"The device refused the write: Modbus exception 1 (illegal function)."},
    {FX_E_MODBUS_ILLEGAL_ADDRESS, L"The device refused the write: Modbus exception 2 (illegal data address)."},
    {FX_E_MODBUS_ILLEGAL_VALUE, L"The device refused the write: Modbus exception 3 (illegal data value)."},
    {FX_E_MODBUS_DEVICE_FAILURE, L"The device refused the write: Modbus exception 4 (slave device failure)."},
    {FX_E_MODBUS_EXCEPTION, L"The device refused the write with a Modbus exception."},
    {FX_E_DEVICE_TIMEOUT, L"The device did not confirm the write in time; it may or may not have taken the value."},
    {FX_E_DEVICE_BADREPLY, L"The device's answer to the write was not its confirmation; it may or may not have taken the value."},
    {FX_E_DEVICE_UNAVAILABLE, L"Nothing was written: the device's line or connection is not available."},
};

bool endsWithLineBreak(const std::wstring& s)
{
    // The size test comes first so that a string of zero or one character is not indexed out of
    // range.
    return s.size() >= 2 && s[s.size() - 2] == L'\r' && s[s.size() - 1] == L'\n';
}

} // namespace

// Scans the rows in order and returns the first match, so a second row with the same code would
// not be reached. Null is what sends getErrorString on to the system messages.
const wchar_t* findErrorText(HRESULT code) noexcept
{
    for (const ErrorText& e : errorTexts)
        if (e.code == code)
            return e.text;
    return nullptr;
}

HRESULT getErrorString(HRESULT code, LCID locale, LPWSTR* out)
{
    using os::win32::getSystemMessage;
    // HRESULT is signed, while system message identifiers are unsigned; the cast keeps the bits,
    // so E_FAIL stays 0x80004005.
    const auto ucode = static_cast<std::uint32_t>(code);
    std::wstring text;
    if (const wchar_t* t = findErrorText(code)) {
        text = t;
    } else {
        DWORD language;
        // Three special locale values are mapped to a language first; any other LCID is passed on
        // as it is.
        switch (locale) {
        case LOCALE_INVARIANT: language = 0; break;
        case LOCALE_USER_DEFAULT: language = ::GetUserDefaultLangID(); break;
        case LOCALE_SYSTEM_DEFAULT: language = ::GetSystemDefaultLangID(); break;
        default: language = locale; break;
        }
        text = getSystemMessage(language, ucode);
        if (text.empty()) {
            // Only the two default locales and English ones get a second chance. A default locale
            // is retried with its own unresolved value and then with 1033, US English.
            if (locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT) {
                text = getSystemMessage(locale, ucode);
                if (text.empty())
                    text = getSystemMessage(1033, ucode);
            } else if ((language & 0x3FF) == LANG_ENGLISH) {
                // The low ten bits are the primary language: 0x0809 (UK English) & 0x3FF is 9,
                // LANG_ENGLISH, so US English is tried. French, 0x040C, gives 0x0C and gets no
                // substitute.
                text = getSystemMessage(1033, ucode);
            }
            if (text.empty())
                return E_INVALIDARG;
        }
        // System messages usually end in CR LF, which the table's texts do not have; one such pair
        // is cut off.
        if (endsWithLineBreak(text))
            text.resize(text.size() - 2);
    }
    // The copy is made last and *out is set only once it exists, so a failed allocation leaves the
    // caller's pointer as it was.
    wchar_t* copy = os::win32::com::allocString(text);
    if (!copy)
        return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

} // namespace fxl::opc
