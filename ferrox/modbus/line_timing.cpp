#include "ferrox/modbus/line_timing.h"

namespace ferrox::modbus {

WriteTimeouts writeTimeouts(std::uint32_t baudRate) noexcept
{
    if (baudRate == 0)
        return {};
    constexpr std::uint64_t margin = 2;
    constexpr std::uint32_t allowanceMs = 20;
    const std::uint64_t perByte = (margin * bitsPerCharacter * 1000u + baudRate - 1) / baudRate;
    return {static_cast<std::uint32_t>(perByte), allowanceMs};
}

} // namespace ferrox::modbus
