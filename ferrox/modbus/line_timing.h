#pragma once
// How long bytes take on a serial line of 8 data bits, no parity and two stop bits.

#include <chrono>
#include <cstddef>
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

// How long a device may take between the end of a request and the start of its reply.
inline constexpr std::chrono::milliseconds deviceTurnaround{250};

// Time `bytes` characters take on the line, rounded up; 0 at a rate of 0.
std::chrono::microseconds wireTime(std::uint32_t baudRate, std::size_t bytes) noexcept;

// How long to wait, from the moment a request starts to go out, for its whole reply.
std::chrono::microseconds responseTimeout(std::uint32_t baudRate, std::size_t requestBytes,
                                          std::size_t replyBytes) noexcept;

// The silence that ends an RTU frame: 3.5 characters, or a fixed 1.75 ms above 19,200 baud.
std::chrono::microseconds frameGap(std::uint32_t baudRate) noexcept;

} // namespace ferrox::modbus
