#pragma once
// The processes of the system (Wine: of the prefix) by their executable's file name.

#include <windows.h>

#include <vector>

namespace fxl::os::win32 {

// Ids of the processes whose executable has this file name (case does not matter).
std::vector<DWORD> processesNamed(const wchar_t* fileName);

} // namespace fxl::os::win32
