/*
 * Reads single registry values and probes keys straight through the Win32 registry API, reporting
 * a failed call as an empty result or false.
 */
#include "tests/support/registry.h"

namespace fxtest {

std::optional<std::wstring> readString(HKEY root, const std::wstring& path, const wchar_t* value)
{
    wchar_t buffer[1024];
    // Counted in bytes, 2048 here; longer data makes the call fail.
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (::RegGetValueW(root, path.c_str(), value, RRF_RT_ANY, &type, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ)
        return L"(not REG_SZ)";
    return std::wstring(buffer);
}

bool keyExists(HKEY root, const std::wstring& path)
{
    HKEY h = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(h);
    return true;
}

} // namespace fxtest
