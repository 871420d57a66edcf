/*
 * Picks serial port names out of a device list and, separately, judges whether a single name is
 * plain enough for a device.
 */
#include "ferrox/modbus/com_ports.h"

#include <cwctype>

namespace ferrox::modbus {
namespace {

// Reads three characters without a size check, so the caller must rule out shorter names first, as
// comPortsFromDeviceList does.
bool startsWithCom(std::wstring_view name)
{
    constexpr std::wstring_view com = L"COM";
    for (std::size_t i = 0; i < com.size(); ++i)
        if (std::towupper(name[i]) != static_cast<std::wint_t>(com[i]))
            return false;
    return true;
}

} // namespace

bool isDeviceName(std::wstring_view name) noexcept
{
    if (name.empty() || name.size() > 64 || name == L"." || name == L"..")
        return false;
    for (const wchar_t c : name)
        if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
            return false;
    return true;
}

std::vector<std::wstring> comPortsFromDeviceList(std::wstring_view devices)
{
    std::vector<std::wstring> ports;
    while (!devices.empty()) {
        const std::size_t end = devices.find(L'\0');
        const std::wstring_view name = devices.substr(0, end);
        if (name.empty())
            break;
        if (name.size() > 3 && startsWithCom(name))
            ports.emplace_back(name);
        // A last name without a NUL has been taken by now; going on would wrap end + 1 to 0 and
        // repeat the same name forever.
        if (end == std::wstring_view::npos)
            break;
        devices.remove_prefix(end + 1);
    }
    return ports;
}

} // namespace ferrox::modbus
