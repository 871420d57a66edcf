/*
 * Runs helper programs to their end and looks up processes for the tests. runProgram sends a
 * child's output to two temporary files, so the child cannot stall on a full pipe and its output
 * can be read while it still runs. Its children join one job object, created on first use and
 * shared by all callers of endWithThisProcess. processesNamed narrows a search by file name to one
 * full path, and waitFor is a general polling loop.
 */
#include "tests/support/process.h"

#include "fxl/os/win32/processes.h"

#include <cstdlib>
#include <thread>

namespace fxtest {

namespace {

std::wstring imageOf(DWORD pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::wstring();
    wchar_t path[MAX_PATH * 4];
    // Counted in characters: the buffer's capacity going in, the path's length without the null
    // coming out.
    DWORD size = MAX_PATH * 4;
    const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
    ::CloseHandle(process);
    // An empty result matches no wanted path, so processesNamed leaves out a process that has
    // ended or cannot be opened.
    return ok ? std::wstring(path, size) : std::wstring();
}

} // namespace

void endWithThisProcess(HANDLE process) noexcept
{
    // Never closed: the system closes it, and so ends the processes in it, when this one ends.
    static const HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        // Without the kill limit the job would not end anything, so it is dropped and later calls
        // do nothing.
        if (j && !::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            ::CloseHandle(j);
            j = nullptr;
        }
        return j;
    }();
    if (job && process)
        ::AssignProcessToJobObject(job, process);
}

std::wstring windowsPath(const char* path)
{
    std::wstring p(path, path + std::char_traits<char>::length(path));
    // For example, "/build/a.exe" becomes "Z:\build\a.exe"; a path without a leading slash is
    // returned unchanged.
    if (!p.empty() && p.front() == L'/') {
        for (wchar_t& c : p)
            if (c == L'/')
                c = L'\\';
        p = L"Z:" + p;
    }
    return p;
}

namespace {

std::wstring temporaryFile()
{
    // With 0 as its number, GetTempFileNameW creates the file, which reserves the name until
    // runProgram opens it.
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    ::GetTempFileNameW(dir, L"run", 0, file);
    return file;
}

// What a file holds, read while the program that writes it may still run.
std::string readShared(const std::wstring& file)
{
    std::string text;
    // Write sharing is needed: the writer's handle is still open, and the open would fail without
    // it.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    ::CloseHandle(h);
    return text;
}

std::string readAndDelete(const std::wstring& file)
{
    std::string text = readShared(file);
    ::DeleteFileW(file.c_str());
    return text;
}

} // namespace

ProgramRun runProgram(const std::wstring& commandLine, std::chrono::milliseconds limit,
                      const std::function<void(const std::function<std::string()>&)>& meanwhile)
{
    ProgramRun run;
    const std::wstring outFile = temporaryFile(), errFile = temporaryFile();
    // The handles must be inheritable, and CreateProcessW is told to inherit, or the child could
    // not write to them.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out =
        ::CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = ::CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring line = commandLine;
    if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        endWithThisProcess(pi.hProcess);
        // This runs on the calling thread, and the limit below starts to count only after it
        // returns.
        if (meanwhile)
            meanwhile([&] { return readShared(outFile); });
        // Termination is not immediate, so the endless wait that follows makes sure the exit code
        // is final and the child's file handles are gone.
        if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            ::TerminateProcess(pi.hProcess, STILL_ACTIVE);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        ::GetExitCodeProcess(pi.hProcess, &run.exitCode);
        ::CloseHandle(pi.hProcess);
    }
    // Closed before the files are read and deleted: these handles do not share deletion, so
    // DeleteFileW would fail while they are open.
    for (HANDLE h : {out, err})
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    run.out = readAndDelete(outFile);
    run.err = readAndDelete(errFile);
    return run;
}

std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Tested before the clock, so the condition is checked at least once even with a limit of
        // 0, and once more after the last sleep.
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
    // Paths are compared without regard to case, as Windows file names are.
    for (DWORD pid : fxl::os::win32::processesNamed(fileName))
        if (image.empty() || ::lstrcmpiW(imageOf(pid).c_str(), image.c_str()) == 0)
            pids.push_back(pid);
    return pids;
}

} // namespace fxtest
