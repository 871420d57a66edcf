/*
 * Walks the children once, widening the open run while the next child fits and closing it
 * otherwise. Children are not sorted, so neighbouring addresses that lie apart in the table may be
 * read by separate requests.
 */
#include "ferrox/modbus/read_runs.h"

#include "ferrox/modbus/frame.h"

#include <algorithm>

namespace ferrox::modbus {

std::uint16_t maxQuantity(std::uint8_t function) noexcept
{
    switch (function) {
    case functionReadCoils:
    case functionReadDiscreteInputs:
        return maxBitsPerRead;
    case functionReadHoldingRegisters:
    case functionReadInputRegisters:
        return maxRegistersPerRead;
    default:
        return 0;
    }
}

std::vector<ReadRun> groupRuns(std::span<const RunChild> children)
{
    std::vector<ReadRun> runs;
    std::int32_t type = 0;
    std::int32_t low = 0;
    std::int32_t high = 0;
    bool open = false;
    std::vector<std::size_t> members;

    const auto close = [&] {
        // Drops a run whose type is not polled. The range test matters because the cast alone
        // would turn type 259 into 3.
        if (open && maxQuantity(static_cast<std::uint8_t>(type)) != 0 && type >= 0 && type <= 0xFF)
            runs.push_back({static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(low),
                            static_cast<std::uint16_t>(high - low + 1), std::move(members)});
        members.clear();
        open = false;
    };

    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::int32_t t = children[i].objectType;
        const std::int32_t a = children[i].address & 0xFFFF;
        // A value cannot reach past the last address.
        const std::int32_t last = std::min<std::int32_t>(a + std::max<std::int32_t>(children[i].width, 1) - 1, 0xFFFF);
        const bool polled = t >= 0 && t <= 0xFF && maxQuantity(static_cast<std::uint8_t>(t)) != 0;
        // For a run over 10 to 13, a child that ends at 9 or starts at 14 still joins; one that
        // starts at 15 does not.
        if (open && polled && t == type && last >= low - 1 && a <= high + 1) {
            const std::int32_t newLow = std::min(low, a);
            const std::int32_t newHigh = std::max(high, last);
            // With registers 0 to 123 open, a child of width 2 at 123 makes 125 and fits; at 124
            // it would make 126.
            if (newHigh - newLow + 1 <= maxQuantity(static_cast<std::uint8_t>(t))) {
                low = newLow;
                high = newHigh;
                members.push_back(i);
                continue;
            }
        }
        // A child that is not polled becomes the open run too, which keeps its neighbours apart.
        close();
        open = true;
        type = t;
        low = a;
        high = last;
        members.push_back(i);
    }
    close();
    return runs;
}

} // namespace ferrox::modbus
