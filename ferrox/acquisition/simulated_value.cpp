/*
 * Turns integer draws from a caller-supplied generator into a value record of the requested type.
 * Integers and the boolean take one draw each, while the two floating types share a quotient
 * helper that takes two or more.
 */
#include "ferrox/acquisition/simulated_value.h"

namespace ferrox::modbus {
namespace {

template <class Real>
Real quotient(const Draw& draw)
{
    for (;;) {
        const int dividend = draw() % 65535;
        const int divisor = draw() % 65535;
        // Both operands are drawn afresh after a zero divisor, since dividing by it would give
        // infinity or NaN: draws 7, 0, 6, 4 give 6 / 4 = 1.5.
        if (divisor != 0)
            return static_cast<Real>(dividend) / static_cast<Real>(divisor);
    }
}

} // namespace

std::optional<ValueRecord> simulatedValue(std::uint16_t dataType, const Draw& draw)
{
    ValueRecord record;
    record.vt = dataType;
    switch (dataType) {
    case vtI1:
        record.cVal = static_cast<std::int8_t>(draw() % 127);
        return record;
    case vtI4:
        record.lVal = draw() % 65535;
        return record;
    case vtR4:
        record.fltVal = quotient<float>(draw);
        return record;
    case vtR8:
        record.dblVal = quotient<double>(draw);
        return record;
    case vtI2:
        record.iVal = static_cast<std::int16_t>(draw() % 32767);
        return record;
    case vtUI2:
        record.uiVal = static_cast<std::uint16_t>(draw() % 65535);
        return record;
    case vtUI4:
        record.ulVal = static_cast<std::uint32_t>(draw() % 65535);
        return record;
    case vtI8:
        record.llVal = draw() % 65535;
        return record;
    case vtBool:
        // True is -1, the value of VARIANT_TRUE: a draw of 7 gives -1, a draw of 8 gives 0.
        record.boolVal = draw() % 2 != 0 ? -1 : 0;
        return record;
    default:
        return std::nullopt;
    }
}

} // namespace ferrox::modbus
