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

// A name that can only mean a device of the DOS device namespace (COM3, COM10): not empty, at
// most 64 characters, no path separators, drive colons, wildcards or control characters.
bool isDeviceName(std::wstring_view name) noexcept;

} // namespace ferrox::modbus
