#include "tests/support/ferrox_process.h"

#include "tests/support/process.h"


namespace remote {

const std::wstring& ferroxExe()
{
    static const std::wstring path = fxtest::windowsPath(FX_FERROX_EXE);
    return path;
}

const std::wstring& opcclientExe()
{
    static const std::wstring path = fxtest::windowsPath(FX_OPCCLIENT_EXE);
    return path;
}

std::vector<DWORD> ferroxProcesses()
{
    return fxtest::processesNamed(L"ferrox.exe", ferroxExe());
}

HWND mainWindowOf(DWORD pid)
{
    struct Search {
        DWORD pid;
        HWND found;
    } search{pid, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            wchar_t title[64] = {};
            ::GetWindowTextW(hwnd, title, 64);
            if (owner == s->pid && ::lstrcmpW(title, L"Korvex.OPC") == 0) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool closeFerrox(DWORD pid, std::chrono::milliseconds patience)
{
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    bool clean = false;
    // A process that is still starting has no window yet.
    waitFor([&] { return mainWindowOf(pid) != nullptr || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; },
            patience);
    if (HWND window = mainWindowOf(pid))
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(process, static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0) {
        DWORD code = 1;
        clean = ::GetExitCodeProcess(process, &code) && code == 0;
    } else {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
    }
    ::CloseHandle(process);
    return clean;
}

void closeAllFerrox()
{
    for (DWORD pid : ferroxProcesses())
        closeFerrox(pid);
}

HANDLE start(const std::wstring& commandLine, HANDLE output)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (output) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = output;
        si.hStdError = output;
        si.hStdInput = nullptr;
    }
    PROCESS_INFORMATION pi{};
    std::wstring line = commandLine;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output ? TRUE : FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        return nullptr;
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
}

} // namespace remote
