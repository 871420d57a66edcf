/*
 * Decides which names count as serial ports, and picks COM names out of a device list.
 * comPortsFromDeviceList looks only at the prefix, while isComPortName also checks the number.
 * isSerialPortName builds on the strict test and lets other names in only through the caller's
 * list. Nothing is opened here and no state is kept.
 */
#include "ferrox/transport/com_ports.h"

#include <cwctype>

namespace ferrox::modbus {
namespace {

// The name must have at least three characters, as the index is not checked here; both callers
// test the length first.
bool startsWithCom(std::wstring_view name)
{
    constexpr std::wstring_view com = L"COM";
    for (std::size_t i = 0; i < com.size(); ++i)
        if (std::towupper(name[i]) != static_cast<std::wint_t>(com[i]))
            return false;
    return true;
}

// Not empty, at most 64 characters, no path separators, drive colons, wildcards or control
// characters.
bool isPlainDeviceName(std::wstring_view name) noexcept
{
    if (name.empty() || name.size() > 64 || name == L"." || name == L"..")
        return false;
    for (const wchar_t c : name)
        if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
            return false;
    return true;
}

bool equalNoCase(std::wstring_view a, std::wstring_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

} // namespace

bool isComPortName(std::wstring_view name) noexcept
{
    // Four to six characters leave one to three digits after "COM". The length test comes first
    // because the others read fixed positions. The test for '0' refuses COM0 as well as COM01.
    if (name.size() < 4 || name.size() > 6 || !startsWithCom(name) || name[3] == L'0')
        return false;
    unsigned number = 0;
    for (const wchar_t c : name.substr(3)) {
        if (c < L'0' || c > L'9')
            return false;
        // With three digits at most the number stays below 1000 and cannot overflow; "256" runs
        // through 2, 25 and 256.
        number = number * 10 + static_cast<unsigned>(c - L'0');
    }
    return number >= 1 && number <= 256;
}

bool isSerialPortName(std::wstring_view name, std::span<const std::wstring> listedSerialDevices) noexcept
{
    if (isComPortName(name))
        return true;
    // Comes before the list, so a name with a path separator is refused even if it is listed.
    if (!isPlainDeviceName(name))
        return false;
    for (const std::wstring& listed : listedSerialDevices)
        if (equalNoCase(name, listed))
            return true;
    return false;
}

std::vector<std::wstring> comPortsFromDeviceList(std::wstring_view devices)
{
    std::vector<std::wstring> ports;
    while (!devices.empty()) {
        const std::size_t end = devices.find(L'\0');
        // Without a further null, end is npos and substr takes the rest of the view.
        const std::wstring_view name = devices.substr(0, end);
        // An empty name is the second of two nulls in a row, the end of the list. "COM1", "LPT1"
        // and an empty name give just COM1.
        if (name.empty())
            break;
        if (name.size() > 3 && startsWithCom(name))
            ports.emplace_back(name);
        if (end == std::wstring_view::npos)
            break;
        devices.remove_prefix(end + 1);
    }
    return ports;
}

} // namespace ferrox::modbus
