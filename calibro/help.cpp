/*
 * Finds a program's help file and shows it in the system's help viewer, which runs as a process of
 * its own. The results of findHelpFile and helpViewerPath are meant for HelpViewer::start, which
 * quotes both and keeps the new process's handle; terminate ends the viewer through that handle.
 * An empty string from either lookup means that nothing was found.
 */
#include "calibro/help.h"

#include <vector>

namespace calibro {

std::wstring findHelpFile(const std::wstring& directory, const std::wstring& program,
                          const std::function<bool(const std::wstring&)>& exists)
{
    const std::wstring own = directory + program + L".chm";
    if (exists(own))
        return own;
    const std::wstring product = directory + L"help_meridan.chm";
    // Only the .chm is looked for; whether it holds the topic is not checked.
    if (exists(product))
        return product + L"::" + program + L".htm";
    return std::wstring();
}

std::wstring helpViewerPath()
{
    std::vector<wchar_t> folder(MAX_PATH, L'\0');
    // Success returns the length without the terminating null; a buffer too small returns the
    // needed size instead, so n >= size calls for a second try.
    UINT n = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (n >= folder.size()) {
        folder.resize(n + 1);
        n = ::GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    if (n == 0 || n >= folder.size())
        return std::wstring();
    std::wstring path(folder.data(), n);
    if (path.back() != L'\\')
        path += L'\\';
    return path + L"hh.exe";
}

std::wstring helpCommandLine(const std::wstring& viewer, const std::wstring& helpFile)
{
    return L"\"" + viewer + L"\" \"" + helpFile + L"\"";
}

bool HelpViewer::start(const std::wstring& viewer, const std::wstring& helpFile, DWORD& error)
{
    // A quote would end the argument early; no file name holds one.
    if (viewer.empty() || helpFile.find(L'"') != std::wstring::npos || viewer.find(L'"') != std::wstring::npos) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    // CreateProcessW may write into its command line, so it gets a string of its own that can be
    // changed.
    std::wstring commandLine = helpCommandLine(viewer, helpFile);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(viewer.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        error = ::GetLastError();
        return false;
    }
    ::CloseHandle(process.hThread);
    // Only the viewer started last is ended with the window; earlier ones go on by themselves.
    if (process_)
        ::CloseHandle(process_);
    process_ = process.hProcess;
    return true;
}

void HelpViewer::terminate() noexcept
{
    if (!process_)
        return;
    ::TerminateProcess(process_, 0);
    ::CloseHandle(process_);
    process_ = nullptr;
}

} // namespace calibro
