/*
 * Derives serial waits from the baud rate in integer arithmetic that rounds up, so that truncation
 * does not cut a wait short. The reply time-out and the frame gap both build on wireTime.
 */
#include "ferrox/modbus/line_timing.h"

namespace ferrox::modbus {

WriteTimeouts writeTimeouts(std::uint32_t baudRate) noexcept
{
    if (baudRate == 0)
        return {};
    constexpr std::uint64_t margin = 2;
    constexpr std::uint32_t allowanceMs = 20;
    // At 9600 baud 22,000 / 9600 is 2.29, which becomes 3 ms per byte.
    const std::uint64_t perByte = (margin * bitsPerCharacter * 1000u + baudRate - 1) / baudRate;
    return {static_cast<std::uint32_t>(perByte), allowanceMs};
}

std::chrono::microseconds wireTime(std::uint32_t baudRate, std::size_t bytes) noexcept
{
    if (baudRate == 0)
        return std::chrono::microseconds{0};
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes) * bitsPerCharacter * 1'000'000u;
    return std::chrono::microseconds{static_cast<std::int64_t>((bits + baudRate - 1) / baudRate)};
}

std::chrono::microseconds responseTimeout(std::uint32_t baudRate, std::size_t requestBytes,
                                          std::size_t replyBytes) noexcept
{
    // At 9600 baud, 8 bytes out and 9 back take 19,480 us, so the wait is 269,480 us.
    return wireTime(baudRate, requestBytes + replyBytes) + deviceTurnaround;
}

std::chrono::microseconds frameGap(std::uint32_t baudRate) noexcept
{
    constexpr std::chrono::microseconds fastLineGap{1750};
    if (baudRate == 0 || baudRate > 19200)
        return fastLineGap;
    // Half of seven characters avoids a fraction: 8021 us at 9600 baud gives 4011.
    return (wireTime(baudRate, 7) + std::chrono::microseconds{1}) / 2;
}

} // namespace ferrox::modbus
