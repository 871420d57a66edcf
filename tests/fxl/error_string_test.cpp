/*
 * Checks how an HRESULT becomes text for an OPC client, and the Windows helpers around that. Codes
 * with an entry in the library's table give that text in whatever locale is asked for; a Windows
 * code gives the system's message without its line break; a code with neither is refused and the
 * caller's pointer stays as it was. The tests that expect text go through errorString, which takes
 * over the returned string and frees it. The last ones cover system messages, clearing of arrays
 * and strings in task memory.
 */
#include "fxl/opc/server/error_string.h"
#include "fxl/os/win32/com/allocator.h"
#include "fxl/os/win32/system_message.h"
#include "idl/opc_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fxl::os::win32::com::TaskMem;

struct Result {
    HRESULT hr;
    std::wstring text;
    bool set;
};

Result errorString(HRESULT code, LCID locale)
{
    LPWSTR out = nullptr;
    const HRESULT hr = fxl::opc::getErrorString(code, locale, &out);
    // Frees the string on return, after the result has taken its own copy. A null out is tested
    // below because a wstring must not be built from a null pointer.
    TaskMem<wchar_t> owned(out);
    return {hr, out ? std::wstring(out) : std::wstring(), out != nullptr};
}

TEST(ErrorString, opcCodesGiveTheirTextWhateverTheLocale)
{
    const struct {
        HRESULT code;
        std::wstring text;
    } cases[] = {
        {OPC_E_INVALIDHANDLE, L"The value of the handle is invalid."},
        {OPC_E_UNKNOWNITEMID, L"The item ID is not defined in the server address space or no longer exists in the server address space."},
        {OPC_S_UNSUPPORTEDRATE, L"The server does not support the requested data rate but will use the closest available rate."},
        {OPC_S_INUSE, L"The operation cannot be performed because the object is bering referenced."},
        {OPC_E_NOBUFFERING, L" The server does not support buffering of data items that are collected at a faster rate than the group update rate."},
        {OPCCPX_S_FILTER_NO_DATA, L" The item value is empty because the data filter has excluded all fields."},
        // Ferrox's own: a write to a device.
        {FX_E_MODBUS_ILLEGAL_ADDRESS, L"The device refused the write: Modbus exception 2 (illegal data address)."},
        {FX_E_DEVICE_TIMEOUT, L"The device did not confirm the write in time; it may or may not have taken the value."},
    };
    // English, German, Russian, neutral and user default must all give the same English text. It
    // is compared to the character, leading spaces included, so a changed table text has to be
    // changed above too.
    for (LCID locale : {LCID{1033}, LCID{1031}, LCID{1049}, LCID{LOCALE_INVARIANT}, LCID{LOCALE_USER_DEFAULT}}) {
        for (const auto& c : cases) {
            const Result r = errorString(c.code, locale);
            EXPECT_EQ(r.hr, S_OK) << std::hex << c.code;
            EXPECT_EQ(r.text, c.text) << std::hex << c.code << " locale " << std::dec << locale;
        }
    }
}

TEST(ErrorString, everyTableEntryHasOneLineOfText)
{
    // Written out by hand, so a code added to the table is checked only once it is added here.
    for (HRESULT code : {OPC_E_BADTYPE, OPC_E_UNKNOWNITEMID, OPC_S_UNSUPPORTEDRATE, OPC_E_NOBUFFERING, OPC_E_PUBLIC, OPC_E_BADRIGHTS, OPC_E_INVALIDITEMID, OPC_E_INVALIDFILTER,
                         OPC_E_UNKNOWNPATH, OPC_E_RANGE, OPC_E_DUPLICATENAME, OPC_S_CLAMP, OPC_E_INVALIDCONFIGFILE,
                         OPC_E_NOTFOUND, OPC_E_INVALID_PID, OPC_E_DEADBANDNOTSET, OPC_E_DEADBANDNOTSUPPORTED,
                         OPC_E_INVALIDCONTINUATIONPOINT, OPC_S_DATAQUEUEOVERFLOW, OPC_E_RATENOTSET,
                         OPC_E_NOTSUPPORTED, OPCCPX_E_TYPE_CHANGED, OPCCPX_E_FILTER_DUPLICATE,
                         OPCCPX_E_FILTER_INVALID, OPCCPX_E_FILTER_ERROR, FX_E_MODBUS_ILLEGAL_FUNCTION,
                         FX_E_MODBUS_ILLEGAL_ADDRESS, FX_E_MODBUS_ILLEGAL_VALUE, FX_E_MODBUS_DEVICE_FAILURE,
                         FX_E_MODBUS_EXCEPTION, FX_E_DEVICE_TIMEOUT, FX_E_DEVICE_BADREPLY, FX_E_DEVICE_UNAVAILABLE})
    {
        const wchar_t* text = fxl::opc::findErrorText(code);
        ASSERT_NE(text, nullptr) << std::hex << code;
        // One sentence for a message box or a log line: no tabs, breaks or runs of spaces.
        const std::wstring t(text);
        EXPECT_EQ(t.find_first_of(L"\t\r\n"), std::wstring::npos) << std::hex << code;
        // A single leading space passes, as in the text of OPC_E_NOBUFFERING; two in a row do not.
        EXPECT_EQ(t.find(L"  "), std::wstring::npos) << std::hex << code;
    }
    // The table lookup does not fall back on Windows: E_ACCESSDENIED has a system text but no
    // entry, so it gives null here.
    for (HRESULT code : {HRESULT(0xC0040002L), HRESULT(0xC0040003L), HRESULT(0xC0040404L), E_ACCESSDENIED})
        EXPECT_EQ(fxl::opc::findErrorText(code), nullptr) << std::hex << code;
}

TEST(ErrorString, windowsCodesGiveTheSystemTextWithoutTheLineBreak)
{
    const std::wstring system = fxl::os::win32::getSystemMessage(1033, static_cast<std::uint32_t>(E_ACCESSDENIED));
    ASSERT_FALSE(system.empty());
    for (LCID locale : {LCID{1033}, LCID{2057}, LCID{LOCALE_USER_DEFAULT}, LCID{LOCALE_SYSTEM_DEFAULT}}) {
        const Result r = errorString(E_ACCESSDENIED, locale);
        ASSERT_EQ(r.hr, S_OK) << locale;
        EXPECT_FALSE(r.text.empty());
        EXPECT_NE(r.text.back(), L'\n');
        EXPECT_NE(r.text.back(), L'\r');
    }
    const Result english = errorString(E_ACCESSDENIED, 1033);
    // Only 1033 is compared in full, since the other locales may answer in another language. The
    // system text keeps its final line break, and exactly that must be missing from the result.
    EXPECT_EQ(english.text + L"\r\n", system);
}

TEST(ErrorString, codesWithoutAnyTextAreInvalidAndLeaveTheOutputAlone)
{
    const HRESULT unknown = static_cast<HRESULT>(0xA0BC1234L);
    for (LCID locale : {LCID{1031}, LCID{2057}, LCID{1033}, LCID{LOCALE_INVARIANT}, LCID{LOCALE_USER_DEFAULT},
                        LCID{LOCALE_SYSTEM_DEFAULT}}) {
        // The pointer starts at a local variable, so that being left alone differs from being set
        // to null. errorString cannot be used here: it starts from null and would free whatever
        // the pointer holds.
        wchar_t marker = L'x';
        LPWSTR out = &marker;
        EXPECT_EQ(fxl::opc::getErrorString(unknown, locale, &out), E_INVALIDARG) << locale;
        EXPECT_EQ(out, &marker);
    }
}

TEST(SystemMessage, lastErrorTextIsTheTextOfGetLastError)
{
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    // Has to follow SetLastError directly, as another system call in between could replace the
    // thread's last error.
    const std::wstring last = fxl::os::win32::getLastSystemMessage();
    EXPECT_EQ(last, fxl::os::win32::getSystemMessage(0, ERROR_FILE_NOT_FOUND));
    EXPECT_NE(last.find(L"not found"), std::wstring::npos);
    EXPECT_TRUE(fxl::os::win32::getSystemMessage(0, 0xA0BC1234u).empty());
}

TEST(ClearedArrays, clearsExactlyTheCountAndRefusesAnEmptyRequest)
{
    int values[4] = {1, 2, 3, 4};
    // The count is in elements, not bytes: 3 clears values[0] to values[2] and leaves the 4 in
    // values[3].
    fxl::os::win32::com::zeroMemory(values, 3);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[2], 0);
    EXPECT_EQ(values[3], 4);
    try {
        fxl::os::win32::com::zeroMemory(values, 0);
        // Reached only if the call for zero elements returns instead of throwing.
        FAIL();
    } catch (const fxl::Exception& e) {
        EXPECT_EQ(e.description(), L"Invalid argument");
        EXPECT_EQ(e.functionName(), L"fxl::os::win32::com::zeroMemory");
        EXPECT_NE(e.text().find(L"Stack unwinding:\nfxl::os::win32::com::zeroMemory <= <<"), std::wstring::npos);
    }
}

TEST(AllocString, copiesIntoTaskMemoryWithATerminator)
{
    // The empty string must still give an allocation, holding just the terminator.
    for (const std::wstring& s : {std::wstring(), std::wstring(L"Korvex.OPC"), std::wstring(300, L'\u0416')}) {
        TaskMem<wchar_t> p(fxl::os::win32::com::allocString(s));
        ASSERT_NE(p, nullptr);
        // Reading back stops at the first null character, so a missing or misplaced terminator
        // would show as a different length.
        EXPECT_EQ(std::wstring(p.get()), s);
    }
}

} // namespace
