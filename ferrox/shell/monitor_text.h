#pragma once
// The texts of the monitor list for one item id of the address space.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>
#include <oaidl.h>

namespace ferrox {

// The leaf's current value (stale check included) by its type: the integer types as integers,
// Boolean as 1 or 0, Float and Double with six decimals, String as it is, followed by the
// leaf's engineering units when it has some; empty for other types or no leaf.
std::wstring valueText(std::wstring_view id);
// 192 "Good", 0 "Bad", any other quality "Uncertain"; no leaf counts as 0.
std::wstring qualityText(std::wstring_view id);
// "Long", "Float", "Double", "String", "Byte", "Short", "Word", "DWord", "LLong" or
// "Boolean"; empty for any other type or no leaf.
std::wstring typeText(std::wstring_view id);
std::wstring typeName(VARTYPE type);
// What the Value column shows: the value at quality 192, else the quality's text.
std::wstring monitorValueText(std::wstring_view id);
// The status bar's text: `status` alone, or with the ports that are lost (not open, being
// tried again): "Status: no connection on COM7, COM9 - trying again".
std::wstring portStatusText(std::wstring_view status, const std::vector<std::wstring>& lostPorts);
// A node's settings as the monitor's title shows them when it is selected:
// "Pump1: Modbus RTU, COM7, 19200 baud, slave 17", "Meter: Modbus TCP, 10.0.0.5:502, unit 1" or
// "Line: no protocol", followed by ", simulated" and ", port not available" where they hold.
struct NodeSettingsView {
    std::wstring_view name;
    std::int32_t protocol = 0;
    std::wstring_view port;
    std::uint32_t speed = 0;
    std::wstring_view ipAddress;
    std::int32_t tcpPort = 0;
    std::int32_t slave = 0;
    bool simulate = false;
    bool portUnavailable = false;
};
std::wstring nodeSettingsText(const NodeSettingsView& node);
// The Quality column: the leaf's quality by name and number (qualityName); empty for no leaf.
std::wstring monitorQualityText(std::wstring_view id);
// The Time column: the leaf's time stamp in local time with milliseconds; empty for no leaf.
std::wstring monitorTimeText(std::wstring_view id);
// The text after the last delimiter.
std::wstring shortName(std::wstring_view id);

} // namespace ferrox
