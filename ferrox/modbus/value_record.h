#pragma once
// One decoded device value, laid out like the head of an OLE VARIANT: a type word, three
// reserved words and an 8-byte value field. Turned into a real VARIANT where it is stored.

#include <cstdint>
#include <type_traits>

namespace ferrox::modbus {

// VARTYPE numbers of the tag data types.
enum VarType : std::uint16_t {
    vtEmpty = 0,
    vtNull = 1,
    vtI2 = 2,    // "Short"
    vtI4 = 3,    // "Long"
    vtR4 = 4,    // "Float"
    vtR8 = 5,    // "Double"
    vtBstr = 8,  // "String"
    vtBool = 11, // "Boolean"
    vtI1 = 16,   // "Byte"
    vtUI2 = 18,  // "Word"
    vtUI4 = 19,  // "DWord"
    vtI8 = 20,   // "LLong"
};

struct ValueRecord {
    std::uint16_t vt = vtEmpty;
    std::uint16_t reserved1 = 0;
    std::uint16_t reserved2 = 0;
    std::uint16_t reserved3 = 0;
    union {
        std::uint64_t bits = 0;
        std::int8_t cVal;
        std::int16_t iVal;
        std::uint16_t uiVal;
        std::int16_t boolVal; // 0 or -1
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int64_t llVal;
        float fltVal;
        double dblVal;
    };
};

static_assert(sizeof(ValueRecord) == 16);
static_assert(std::is_trivially_copyable_v<ValueRecord>);

} // namespace ferrox::modbus
