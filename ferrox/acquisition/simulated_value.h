#pragma once
// Pseudo-random values for the tags of simulating nodes, by the tag's data type.

#include "ferrox/modbus/value_record.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace ferrox::modbus {

// One integer draw in 0..32767.
using Draw = std::function<int()>;

// Byte: a draw modulo 127. Long: a draw modulo 65535. Float and Double: one draw divided by
// another, both modulo 65535; a divisor of 0 draws both again, so the value is always finite.
// Short a draw modulo 32767; Word, DWord and LLong a draw modulo 65535; Boolean a draw's parity.
// Empty for String and any other type: those take nothing from the simulation.
std::optional<ValueRecord> simulatedValue(std::uint16_t dataType, const Draw& draw);

} // namespace ferrox::modbus
