#pragma once
// CRC-16/MODBUS of RTU frames: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrox::modbus {

// An empty sequence gives 0xFFFF. The CRC goes on the wire low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) noexcept;
std::uint16_t crc16(const std::uint8_t* bytes, std::size_t count) noexcept;
// The last two bytes of `frame` (at least 2) are the CRC of the bytes before them.
bool crcMatches(std::span<const std::uint8_t> frame) noexcept;

} // namespace ferrox::modbus
