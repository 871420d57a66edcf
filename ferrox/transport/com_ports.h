#pragma once
// Serial device names picked from the system's list of DOS device names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::modbus {

// `devices` holds NUL-terminated names ending with an empty name (or at the end of the view).
// Takes, in list order, every name longer than three characters that starts with "COM" in any
// case; the characters after it are not examined.
std::vector<std::wstring> comPortsFromDeviceList(std::wstring_view devices);

// COM1 to COM256, in any case, without leading zeros.
bool isComPortName(std::wstring_view name) noexcept;

// A name that may be opened as a serial port: COM1 to COM256, or one of `listedSerialDevices`
// (the serial devices the system lists, such as CNCA0), compared without regard to case. Any
// other device (NUL, CON, PhysicalDrive0) or path is refused.
bool isSerialPortName(std::wstring_view name, std::span<const std::wstring> listedSerialDevices) noexcept;

} // namespace ferrox::modbus
