#pragma once
// The maker's crash-dump facility (our stand-in): once installed, a crash of the process
// leaves a minidump in %LOCALAPPDATA%\Korvex\Dumps (the temporary folder when that variable
// is not set), named after the program, the time and the process id.

extern "C" {
// Installs the unhandled-exception filter and a terminate handler that write the dump.
// A second call changes nothing.
void ktInitCreateDumpWhenException();
}

namespace korvex {
// The folder the dumps go to, as the filter will use it; empty before installation.
const wchar_t* crashDumpFolder() noexcept;
// How long a crash waits for its dump before the process ends without it (60 s unless set).
void setCrashDumpPatience(unsigned long milliseconds) noexcept;
} // namespace korvex
