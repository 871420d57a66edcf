#pragma once
// Starting, finding and closing this build's ferrox.exe from a test.

#include "tests/support/process.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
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

// Takes away the operator's "always load the last configuration" and its path, which a test
// leaves behind in the prefix for every later start: a start that cannot open that file shows an
// error box, does not close on WM_CLOSE and is killed, and its class object then stays
// registered, so every later activation in the prefix fails with RPC_S_SERVER_UNAVAILABLE.
void forgetLastConfiguration();

// The operator's two settings, the key made when missing; a value not given is removed.
// False when the key cannot be had.
bool writeSettings(std::optional<DWORD> alwaysLoadLast, std::optional<std::wstring> lastPath);

// Whether a start of Ferrox has written its whole COM registration.
bool registrationComplete();
// Starts Ferrox as the operator does and waits until it serves; its process id, or 0.
DWORD startByHand();
// The registration that a first start of Ferrox leaves behind: started and closed by hand
// when it is missing. True when it is complete.
bool ensureRegistered();

// Starts `commandLine`; returns the process handle (the caller closes it) or null. For what a
// program writes, see fxtest::runProgram.
HANDLE start(const std::wstring& commandLine);

} // namespace remote
