/*
 * Finds the running executable's path and cuts it after the last separator to get its folder.
 */
#include "korvex/program_folder.h"

#include <windows.h>

namespace korvex {

std::wstring programPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::wstring();
        // A result equal to the buffer size means a cut-off path, so the buffer doubles, from 260
        // to 520 and on.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring programFolder()
{
    const std::wstring path = programPath();
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

} // namespace korvex
