#pragma once
// How long bytes take on a serial line of 8 data bits, no parity and two stop bits.

#include <cstdint>

namespace ferrox::modbus {

inline constexpr std::uint32_t bitsPerCharacter = 11; // start, 8 data, 2 stop

struct WriteTimeouts {
    std::uint32_t multiplierMs = 0; // per byte
    std::uint32_t constantMs = 0;
};

// Lets a whole request leave at `baudRate`: twice the time per byte, rounded up, plus a fixed
// allowance for scheduling. A rate of 0 gives all zero.
WriteTimeouts writeTimeouts(std::uint32_t baudRate) noexcept;

} // namespace ferrox::modbus
