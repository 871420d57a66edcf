/*
 * Builds terminated strings in COM task memory: three characters take four wchar_t, and empty text
 * gives just the terminator.
 */
#include "fxl/os/win32/com/allocator.h"

namespace fxl::os::win32::com {

wchar_t* allocString(std::wstring_view text) noexcept
{
    auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!p)
        return nullptr;
    if (!text.empty())
        std::memcpy(p, text.data(), text.size() * sizeof(wchar_t));
    p[text.size()] = L'\0';
    return p;
}

} // namespace fxl::os::win32::com
