// Installs the crash-dump filter, then crashes the way the argument says.
#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "korvex/crash_dump.h"

// Holds the process heap's lock for good, as a thread inside an allocation would when it is
// suspended.
DWORD WINAPI holdTheHeap(void* held)
{
    ::HeapLock(::GetProcessHeap());
    ::SetEvent(static_cast<HANDLE>(held));
    ::Sleep(INFINITE);
    return 0;
}

int main(int argc, char** argv)
{
    ktInitCreateDumpWhenException();
    if (argc > 1 && std::strcmp(argv[1], "throw") == 0)
        throw std::runtime_error("unhandled");
    if (argc > 1 && std::strcmp(argv[1], "heap-held") == 0) {
        korvex::setCrashDumpPatience(2000);
        HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::CloseHandle(::CreateThread(nullptr, 0, &holdTheHeap, held, 0, nullptr));
        ::WaitForSingleObject(held, INFINITE);
    }
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}
