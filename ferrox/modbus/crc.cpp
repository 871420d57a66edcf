/*
 * Computes the CRC a byte at a time through a table built at compile time, and checks a frame by
 * recomputing the CRC over all but its last two bytes.
 */
#include "ferrox/modbus/crc.h"

#include <array>

namespace ferrox::modbus {
namespace {

// Each entry is its index after eight shift steps: 1 becomes 0xA001 after the first and 0xC0C1
// after the eighth.
constexpr std::array<std::uint16_t, 256> makeTable()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t r = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1u) ? static_cast<std::uint16_t>((r >> 1) ^ 0xA001u) : static_cast<std::uint16_t>(r >> 1);
        table[i] = r;
    }
    return table;
}

constexpr auto table = makeTable();

} // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) noexcept
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ b) & 0xFFu]);
    return crc;
}

std::uint16_t crc16(const std::uint8_t* bytes, std::size_t count) noexcept
{
    return bytes ? crc16(std::span<const std::uint8_t>(bytes, count)) : std::uint16_t{0xFFFF};
}

bool crcMatches(std::span<const std::uint8_t> frame) noexcept
{
    const std::size_t n = frame.size();
    // The size test must come first, as n - 2 would wrap for a shorter frame.
    return n >= 2 && crc16(frame.first(n - 2)) == static_cast<std::uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
}

} // namespace ferrox::modbus
