// Installs the crash-dump filter, then crashes the way the argument says.
#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "korvex/crash_dump.h"

int main(int argc, char** argv)
{
    ktInitCreateDumpWhenException();
    if (argc > 1 && std::strcmp(argv[1], "throw") == 0)
        throw std::runtime_error("unhandled");
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}
