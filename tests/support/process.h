#pragma once
// Files of this build and the processes started from them, as a test under Wine sees them.

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fxtest {

// The Windows path of a file of this build: the prefix maps the Unix root to Z:.
std::wstring windowsPath(const char* path);

// Running processes whose executable file is `fileName`; when `image` is given, only those
// started from that full path.
std::vector<DWORD> processesNamed(const wchar_t* fileName, const std::wstring& image = std::wstring());

// A program run to its end (or killed after `limit`): what it wrote to standard output and to
// standard error, and its exit code (259 when it had to be killed, 99 when it did not start).
struct ProgramRun {
    std::string out;
    std::string err;
    DWORD exitCode = 99;
};
// Ties a started process to this one: it is ended when this process ends in any way (a job
// that kills its processes when its last handle goes), so that no test leaves one behind.
void endWithThisProcess(HANDLE process) noexcept;

// `meanwhile`, when given, runs once the program has started; it may read what the program has
// written to standard output so far. A program still running after `limit` is ended and its exit
// code is STILL_ACTIVE (259); two such fit in a test's time-out.
ProgramRun runProgram(const std::wstring& commandLine, std::chrono::milliseconds limit = std::chrono::seconds(40),
                      const std::function<void(const std::function<std::string()>& outputSoFar)>& meanwhile = {});

// The environment variable's value; `fallback` when it is not set or empty.
std::string environment(const char* name, const char* fallback = "");

// Polls `condition` every 20 ms; false when it still does not hold after `limit`.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));

} // namespace fxtest
