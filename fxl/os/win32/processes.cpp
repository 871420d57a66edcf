/*
 * Walks a snapshot of the process table and collects the matching ids; a failed snapshot gives an
 * empty list, just as no match does.
 */
#include "fxl/os/win32/processes.h"

#include <tlhelp32.h>

namespace fxl::os::win32 {

std::vector<DWORD> processesNamed(const wchar_t* fileName)
{
    std::vector<DWORD> pids;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry))
        if (::lstrcmpiW(entry.szExeFile, fileName) == 0)
            pids.push_back(entry.th32ProcessID);
    ::CloseHandle(snapshot);
    return pids;
}

} // namespace fxl::os::win32
