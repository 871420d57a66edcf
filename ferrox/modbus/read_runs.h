#pragma once
// Groups a node's children into read requests: one per run of one object type over neighbouring
// addresses, never longer than one Modbus read may ask for.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrox::modbus {

inline constexpr std::uint16_t maxRegistersPerRead = 125;
inline constexpr std::uint16_t maxBitsPerRead = 2000;

// The most objects one read of `function` may ask for; 0 for a code that is not a read.
std::uint16_t maxQuantity(std::uint8_t function) noexcept;

struct RunChild {
    std::int32_t objectType = 0; // 1..4 are polled; anything else (a child node) is not
    std::int32_t address = 0;    // its low 16 bits are sent
    std::uint16_t width = 1;     // the objects its value covers from address on
};

struct ReadRun {
    std::uint8_t function = 0;
    std::uint16_t start = 0;
    std::uint16_t quantity = 0;
    std::vector<std::size_t> members; // indexes of the children the reply serves
};

// In table order, a child joins the current run when it has the run's object type and its
// objects (address to address + width - 1) meet or touch the run's range, as long as the run
// stays within maxQuantity; otherwise it opens a new run. So a run holds every object of each
// of its children's values, and the limit counts objects, not children. Children that are not
// polled end the run before them and open none that is sent. Children may share objects.
std::vector<ReadRun> groupRuns(std::span<const RunChild> children);

} // namespace ferrox::modbus
