#pragma once
// Serial device names picked from the system's list of DOS device names.

#include <string>
#include <string_view>
#include <vector>

namespace ferrox::modbus {

// `devices` holds NUL-terminated names ending with an empty name (or at the end of the view).
// Takes, in list order, every name longer than three characters that starts with "COM" in any
// case; the characters after it are not examined.
std::vector<std::wstring> comPortsFromDeviceList(std::wstring_view devices);

} // namespace ferrox::modbus
