#pragma once
// Starting, finding and closing this build's ferrox.exe from a test.

#include "tests/support/process.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace remote {

const std::wstring& ferroxExe();
const std::wstring& opcclientExe();

// Processes running this build's ferrox.exe.
std::vector<DWORD> ferroxProcesses();
// Its main window, or null.
HWND mainWindowOf(DWORD pid);

// Closes its window and waits for the process to end; kills it when it does not.
// True when it ended by itself with exit code 0.
bool closeFerrox(DWORD pid, std::chrono::milliseconds patience = std::chrono::seconds(10));
void closeAllFerrox();

using fxtest::waitFor;

// Starts `commandLine`; returns the process handle (the caller closes it) or null.
HANDLE start(const std::wstring& commandLine, HANDLE output = nullptr);

} // namespace remote
