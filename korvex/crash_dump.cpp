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

void writeDump(EXCEPTION_POINTERS* exception)
{
    // A crash while the dump is written must not recurse.
    if (folder[0] == L'\0' || writing.exchange(true))
        return;
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    wchar_t path[MAX_PATH + 80];
    std::swprintf(path, sizeof path / sizeof path[0], L"%ls\\%ls-%04u%02u%02u-%02u%02u%02u-%lu.dmp", folder, program,
                  t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, ::GetCurrentProcessId());
    HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    MINIDUMP_EXCEPTION_INFORMATION info{};
    info.ThreadId = ::GetCurrentThreadId();
    info.ExceptionPointers = exception;
    info.ClientPointers = FALSE;
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithIndirectlyReferencedMemory);
    ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, type, exception ? &info : nullptr,
                        nullptr, nullptr);
    ::CloseHandle(file);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception)
{
    writeDump(exception);
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void onTerminate()
{
    writeDump(nullptr);
    std::abort();
}

} // namespace

extern "C" void ktInitCreateDumpWhenException()
{
    if (installed.exchange(true))
        return;
    makeFolder();
    takeProgramName();
    ::SetUnhandledExceptionFilter(&onUnhandledException);
    std::set_terminate(&onTerminate);
}

namespace korvex {

const wchar_t* crashDumpFolder() noexcept
{
    return folder;
}

} // namespace korvex
