#pragma once
// Times as an operator reads them: local time with milliseconds, "2026-12-21 11:30:51.123".

#include <windows.h>

#include <chrono>
#include <string>

namespace fxl::os::win32 {

// Empty when the time cannot be converted.
std::wstring localTimeText(const FILETIME& utc);
std::wstring localTimeText(std::chrono::system_clock::time_point time);

} // namespace fxl::os::win32
