/*
 * Reads a text from the executable's string resources.
 */
#include "ui/strings.h"

namespace ui {

std::optional<std::wstring> loadString(UINT id)
{
    // With a buffer size of 0, LoadStringW stores a pointer to the resource itself, which need not
    // end in a null; the returned length bounds the copy.
    const wchar_t* text = nullptr;
    const int n = ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    if (n <= 0 || !text)
        return std::nullopt;
    return std::wstring(text, static_cast<std::size_t>(n));
}

} // namespace ui
