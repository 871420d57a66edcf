#pragma once
// Texts for the code-page tests.

#include <windows.h>

#include <string>
#include <string_view>

inline std::wstring repeat(std::wstring_view piece, int n)
{
    std::wstring s;
    for (int i = 0; i < n; ++i)
        s += piece;
    return s;
}

// True when `bytes` are whole characters of the code page, with no broken sequence.
inline bool strictlyDecodes(std::string_view bytes, UINT codePage = CP_ACP)
{
    return bytes.empty() || ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(),
                                                  static_cast<int>(bytes.size()), nullptr, 0) > 0;
}
