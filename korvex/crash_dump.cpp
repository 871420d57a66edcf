#include "korvex/crash_dump.h"

#include <windows.h>
#include <dbghelp.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <exception>

namespace {

// Filled at installation, so that the filter needs neither the heap nor the environment.
wchar_t folder[MAX_PATH];
wchar_t program[64];
std::atomic<bool> installed{false};
std::atomic<bool> writing{false};

void makeFolder()
{
    wchar_t base[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH - 20) {
        n = ::GetTempPathW(MAX_PATH, base);
        if (n == 0 || n >= MAX_PATH - 20)
            return;
    }
    if (base[n - 1] == L'\\')
        base[n - 1] = L'\0';
    std::swprintf(folder, MAX_PATH, L"%ls\\Korvex", base);
    ::CreateDirectoryW(folder, nullptr);
    std::swprintf(folder, MAX_PATH, L"%ls\\Korvex\\Dumps", base);
    ::CreateDirectoryW(folder, nullptr);
}

void takeProgramName()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const wchar_t* name = L"program";
    if (n > 0 && n < MAX_PATH) {
        name = path;
        for (const wchar_t* p = path; *p; ++p)
            if (*p == L'\\' || *p == L'/')
                name = p + 1;
        if (wchar_t* dot = std::wcsrchr(path, L'.'); dot && dot > name)
            *dot = L'\0';
    }
    std::swprintf(program, 64, L"%ls", name);
}

// The dump is written by a thread of its own, started at installation. The thread that crashed
// may hold locks that writing needs, and MiniDumpWriteDump suspends the other threads, one of
// which may hold the heap's. The process ends after `patience` without a whole dump rather than
// hang. Under Wine a dump takes seconds (4 to 17 s measured under load), hence the margin.
std::atomic<DWORD> patience{60000};
HANDLE writeRequested = nullptr;
HANDLE written = nullptr;
EXCEPTION_POINTERS* crash = nullptr;
DWORD crashedThread = 0;

void writeDumpNow(EXCEPTION_POINTERS* exception, DWORD thread)
{
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    wchar_t path[MAX_PATH + 80];
    std::swprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls-%04u%02u%02u-%02u%02u%02u-%lu.dmp", folder, program,
                  t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, ::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    MINIDUMP_EXCEPTION_INFORMATION info{};
    info.ThreadId = thread;
    info.ExceptionPointers = exception;
    info.ClientPointers = FALSE;
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithIndirectlyReferencedMemory);
    ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, type, exception ? &info : nullptr,
                        nullptr, nullptr);
    ::CloseHandle(file);
}

DWORD WINAPI dumpWriter(void*)
{
    ::WaitForSingleObject(writeRequested, INFINITE);
    writeDumpNow(crash, crashedThread);
    ::SetEvent(written);
    return 0;
}

// False when the dump did not get written in time.
bool writeDump(EXCEPTION_POINTERS* exception)
{
    // A crash while the dump is written must not recurse.
    if (folder[0] == L'\0' || writing.exchange(true))
        return true;
    if (!writeRequested) {
        writeDumpNow(exception, ::GetCurrentThreadId());
        return true;
    }
    crash = exception;
    crashedThread = ::GetCurrentThreadId();
    ::SetEvent(writeRequested);
    return ::WaitForSingleObject(written, patience.load()) == WAIT_OBJECT_0;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception)
{
    if (!writeDump(exception))
        ::TerminateProcess(::GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void onTerminate()
{
    if (!writeDump(nullptr))
        ::TerminateProcess(::GetCurrentProcess(), 3);
    std::abort();
}

} // namespace

extern "C" void ktInitCreateDumpWhenException()
{
    if (installed.exchange(true))
        return;
    makeFolder();
    takeProgramName();
    writeRequested = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    written = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE writer = writeRequested && written ? ::CreateThread(nullptr, 0, &dumpWriter, nullptr, 0, nullptr) : nullptr;
    if (writer) {
        ::CloseHandle(writer);
    } else {
        // Without its writer a crash writes its dump itself.
        for (HANDLE* event : {&writeRequested, &written})
            if (*event) {
                ::CloseHandle(*event);
                *event = nullptr;
            }
    }
    ::SetUnhandledExceptionFilter(&onUnhandledException);
    std::set_terminate(&onTerminate);
}

namespace korvex {

const wchar_t* crashDumpFolder() noexcept
{
    return folder;
}

void setCrashDumpPatience(unsigned long milliseconds) noexcept
{
    patience = milliseconds;
}

} // namespace korvex
