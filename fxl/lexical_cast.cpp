#include "fxl/lexical_cast.h"

#include <objbase.h>

#include "fxl/os/win32/com/allocator.h"

namespace fxl::detail {

GUID guidFromString(const std::wstring& text)
{
    FXL_CALL_NAME(L"fxl::lexicalCast");
    GUID guid{};
    // CLSIDFromString would also look a ProgID up; a GUID text is all that is wanted here.
    if (text.size() != 38 || text.front() != L'{' || ::IIDFromString(text.c_str(), &guid) != S_OK)
        throw Exception(L"Can`t convert string to GUID", FXL_HERE);
    return guid;
}

std::wstring guidToString(const GUID& guid)
{
    FXL_CALL_NAME(L"fxl::lexicalCast");
    LPOLESTR text = nullptr;
    if (FAILED(::StringFromCLSID(guid, &text)) || text == nullptr)
        throw Exception(L"Can`t convert GUID to string", FXL_HERE);
    os::win32::com::TaskMem<wchar_t> owned(text);
    return std::wstring(text);
}

} // namespace fxl::detail
