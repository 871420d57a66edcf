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

// Polls `condition` every 20 ms; false when it still does not hold after `limit`.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15));

} // namespace fxtest
