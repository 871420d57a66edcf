#pragma once
// A Modbus TCP device's address as a node holds it: an IPv4 address in dotted decimal and a TCP
// port. Pure C++.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrox::transport {

inline constexpr std::int32_t defaultTcpPort = 502;

// Four decimal numbers 0..255 of one to three digits each, joined by "."; nothing else. The
// address in host byte order (127.0.0.1 is 0x7F000001).
std::optional<std::uint32_t> parseIpv4(std::wstring_view text) noexcept;

constexpr bool isTcpPort(std::int64_t port) noexcept
{
    return port >= 1 && port <= 65535;
}

} // namespace ferrox::transport
