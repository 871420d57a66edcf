#include "tests/support/process.h"

#include <tlhelp32.h>

#include <thread>

namespace fxtest {

namespace {

std::wstring imageOf(DWORD pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::wstring();
    wchar_t path[MAX_PATH * 4];
    DWORD size = MAX_PATH * 4;
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
    ::CloseHandle(process);
    return ok ? std::wstring(path, size) : std::wstring();
}

} // namespace

std::wstring windowsPath(const char* path)
{
    std::wstring p(path, path + std::char_traits<char>::length(path));
    if (!p.empty() && p.front() == L'/') {
        for (wchar_t& c : p)
            if (c == L'/')
                c = L'\\';
        p = L"Z:" + p;
    }
    return p;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<DWORD> processesNamed(const wchar_t* fileName, const std::wstring& image)
{
    std::vector<DWORD> pids;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
        if (::lstrcmpiW(entry.szExeFile, fileName) != 0)
            continue;
        if (image.empty() || ::lstrcmpiW(imageOf(entry.th32ProcessID).c_str(), image.c_str()) == 0)
            pids.push_back(entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    return pids;
}

} // namespace fxtest
