/*
 * Starts, finds and closes the ferrox.exe of this build and edits the registry values that steer
 * its start. Processes are told apart by full image path, so an instance that no test handle
 * refers to is still found. Starting and closing both poll with waitFor, since a new process has
 * neither a window nor a complete registration at first. ensureRegistered goes through startByHand
 * and closeFerrox only when registrationComplete finds entries missing.
 */
#include "tests/support/ferrox_process.h"

#include <string_view>

#include "ferrox/shell/server_identity.h"
#include "ferrox/shell/settings.h"
#include "tests/support/process.h"
#include "tests/support/registry.h"
#include "tests/support/window_driver.h"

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
    // Its message boxes share the caption, which the title starts with (the file's name and a
    // mark for changes may follow); only the main window holds the tree (1006).
    return fxtest::findWindowOf(pid, [](HWND hwnd) {
        wchar_t title[512] = {};
        ::GetWindowTextW(hwnd, title, 512);
        return std::wstring_view(title).starts_with(L"Korvex.OPC") && ::GetDlgItem(hwnd, 1006) != nullptr;
    });
}

bool closeFerrox(DWORD pid, std::chrono::milliseconds patience)
{
    // The rights serve the waits, the kill and GetExitCodeProcess. While this handle is open the
    // system cannot give the process id to another process.
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    bool clean = false;
    // A process that is still starting has no window yet.
    waitFor([&] { return mainWindowOf(pid) != nullptr || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; },
            patience);
    // Looked up again because the wait also ends when the process has exited or the time is up.
    // Posting does not wait for the window to handle the message, so a hung window cannot block
    // the test here.
    if (HWND window = mainWindowOf(pid))
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    // The patience counts anew here: with the default, up to 10 s for the window, 10 s for the end
    // and 5 s after a kill.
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

void forgetLastConfiguration()
{
    HKEY key = nullptr;
    // Opened, not created: without the key there are no values to remove.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, ferrox::settingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    ::RegDeleteValueW(key, L"opcAlwaysLoadLast");
    ::RegDeleteValueW(key, L"opcLastCfg");
    ::RegCloseKey(key);
}

bool writeSettings(std::optional<DWORD> alwaysLoadLast, std::optional<std::wstring> lastPath)
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, ferrox::settingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        return false;
    if (alwaysLoadLast)
        ::RegSetValueExW(key, L"opcAlwaysLoadLast", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*alwaysLoadLast), 4);
    else
        ::RegDeleteValueW(key, L"opcAlwaysLoadLast");
    // The size of a REG_SZ value is in bytes and includes the closing null: a path of 10
    // characters gives (10 + 1) * 2 = 22.
    if (lastPath)
        ::RegSetValueExW(key, L"opcLastCfg", 0, REG_SZ, reinterpret_cast<const BYTE*>(lastPath->c_str()),
                         static_cast<DWORD>((lastPath->size() + 1) * 2));
    else
        ::RegDeleteValueW(key, L"opcLastCfg");
    ::RegCloseKey(key);
    return true;
}

bool registrationComplete()
{
    // The LocalServer32 path is compared too, so a registration that points to a ferrox.exe
    // elsewhere counts as missing.
    const std::wstring clsid = ferrox::serverClsid;
    // The AppId entry of the executable is the last one written.
    return fxtest::readString(HKEY_CLASSES_ROOT, L"AppId\\ferrox.exe", L"AppID") == clsid &&
           fxtest::readString(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\LocalServer32") == ferroxExe();
}

DWORD startByHand()
{
    // Quoted because CreateProcessW takes the program from the command line here, and a path with
    // spaces would otherwise be split.
    HANDLE process = start(L"\"" + ferroxExe() + L"\"");
    if (!process)
        return 0;
    const DWORD pid = ::GetProcessId(process);
    ::CloseHandle(process);
    // The window shows once start-up has registered the class object.
    waitFor(
        [&] {
            HWND window = mainWindowOf(pid);
            return window && ::IsWindowVisible(window) && registrationComplete();
        },
        std::chrono::seconds(20));
    return pid;
}

bool ensureRegistered()
{
    if (registrationComplete())
        return true;
    const DWORD pid = startByHand();
    if (pid == 0)
        return false;
    // Checked again because startByHand returns the process id even when its 20 seconds run out.
    // The result is taken before the close, and closeFerrox stands first in the && so that the
    // process is closed in either case.
    const bool complete = registrationComplete();
    return closeFerrox(pid) && complete;
}

HANDLE start(const std::wstring& commandLine)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    std::wstring line = commandLine;
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    ::CloseHandle(pi.hThread);
    fxtest::endWithThisProcess(pi.hProcess);
    return pi.hProcess;
}

} // namespace remote
