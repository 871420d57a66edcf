#pragma once
// Values over one or more registers: a tag's encoding, word order and byte swap, linear scaling
// to engineering units, and the conversion of a value to a tag's data type. Decoding takes the
// registers as a reply carries them; encoding gives the registers a write sends.

#include "ferrox/modbus/value_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ferrox::modbus {

enum class Encoding : std::uint8_t {
    none,    // one register, read by the tag's data type as ever
    uint16,
    int16,
    int32,   // 2 registers
    uint32,  // 2 registers
    float32, // 2 registers, IEEE 754
    int64,   // 4 registers
    float64, // 4 registers, IEEE 754
    bit,     // one bit of a register
    text,    // two 8-bit characters per register, high byte first
};

enum class WordOrder : std::uint8_t { highFirst, lowFirst };

inline constexpr std::uint16_t maxTextRegisters = 125;
inline constexpr std::uint8_t maxBit = 15;

struct Scaling {
    double rawLow = 0;
    double rawHigh = 0;
    double euLow = 0;
    double euHigh = 0;
    bool clamp = false; // to the range between euLow and euHigh

    bool operator==(const Scaling&) const = default;
};

struct ValueFormat {
    Encoding encoding = Encoding::none;
    WordOrder order = WordOrder::highFirst; // values of 2 and 4 registers
    bool byteSwap = false;                  // within each register
    std::uint8_t bit = 0;                   // Encoding::bit
    std::uint16_t length = 0;               // Encoding::text: registers
    std::optional<Scaling> scaling;

    bool operator==(const ValueFormat&) const = default;
};

// The registers a value of this format covers: 1, 2, 4, or the text's length.
std::uint16_t registerCount(const ValueFormat& format) noexcept;
// The data type a tag of this format has unless it says otherwise: the encoding's own (Word,
// Short, Long, DWord, Float, LLong, Double, Boolean, String), Double when scaled; vtEmpty for
// Encoding::none without scaling, where the tag's data type decides.
std::uint16_t naturalType(const ValueFormat& format) noexcept;
// Whether a tag of data type `dataType` can take this format's values.
bool fitsType(const ValueFormat& format, std::uint16_t dataType) noexcept;

enum class FormatProblem {
    none,
    bitRange,        // bit above 15
    pastLastAddress, // the registers run past address 65535
    textLength,      // 0 or more than 125 registers
    rawRange,        // scaling with raw low = raw high
    notFinite,       // scaling with a bound that is not a finite number
    notRegister,     // an encoding on a coil or discrete input
    textScaled,      // scaling of a text
    typeMismatch,    // a data type that cannot take the values
};
// What is wrong with a tag of this format at `address` (a register's number) for its object
// type (`registers`: a holding or input register) and data type.
FormatProblem checkFormat(const ValueFormat& format, std::uint32_t address, bool registers,
                          std::uint16_t dataType) noexcept;

// A value as the registers hold it, before it is made a tag's data type.
using RegisterValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::wstring>;

// A number as registers hold it, for decoding without a RegisterValue's cost.
struct Number {
    enum class Kind : std::uint8_t { signedInt, unsignedInt, real, boolean };
    Kind kind = Kind::unsignedInt;
    union {
        std::int64_t i;
        std::uint64_t u = 0;
        double d;
        bool b;
    };
};
// decodeRegisters of a text into `text`; false for another encoding or the wrong size.
bool decodeText(const ValueFormat& format, std::span<const std::uint8_t> registers, std::wstring& text);
// decodeRegisters for every encoding but text (empty then).
std::optional<Number> decodeNumber(const ValueFormat& format, std::span<const std::uint8_t> registers) noexcept;
// The same into `number` (for the polling's inner loop); false for empty.
bool decodeNumber(const ValueFormat& format, std::span<const std::uint8_t> registers, Number& number) noexcept;

// The value of `registers` (2 bytes a register, as on the wire, registerCount of them): with
// the word order and byte swap undone, scaled when the format says so (then a double). Trailing
// NULs and spaces of a text are cut. Empty when the span has the wrong size.
std::optional<RegisterValue> decodeRegisters(const ValueFormat& format, std::span<const std::uint8_t> registers);
// The registers that hold `value` in this format, written into `registers` (its size as for
// decoding). A bit sets or clears only its own bit of what `registers` holds; a text is padded
// with NULs. False, with `registers` unchanged, for a value the format cannot hold: out of the
// encoding's range, not a number where one is needed, a text that is too long or has characters
// above 255.
bool encodeRegisters(const ValueFormat& format, const RegisterValue& value, std::span<std::uint8_t> registers);

// Raw counts to engineering units and back, clamped when the scaling says so.
double scale(const Scaling& scaling, double raw) noexcept;
double unscale(const Scaling& scaling, double eu) noexcept;

// The value as a record of data type `dataType` (Byte, Short, Word, Long, DWord, LLong, Float,
// Double, Boolean): integers rounded to the nearest (halves to even). Empty for a text, for a
// String or unknown type and for a value out of the type's range.
std::optional<ValueRecord> toDataType(const RegisterValue& value, std::uint16_t dataType) noexcept;
std::optional<ValueRecord> toDataType(const Number& value, std::uint16_t dataType) noexcept;
// The same into `record`; false for empty (`record` may then be half written).
bool toDataType(const Number& value, std::uint16_t dataType, ValueRecord& record) noexcept;

// decodeNumber, then toDataType, in one step for the polling's inner loop: `record` holds the
// value for Decoded::value.
enum class Decoded { value, none, doesNotFit };
Decoded decodeAs(const ValueFormat& format, std::span<const std::uint8_t> registers, std::uint16_t dataType,
                 ValueRecord& record) noexcept;

// The names of encodings and word orders in files: "uint16", "int16", "int32", "uint32",
// "float32", "int64", "float64", "bit", "text"; "high", "low". Empty for Encoding::none.
std::wstring_view encodingName(Encoding encoding) noexcept;
std::optional<Encoding> encodingNamed(std::wstring_view name) noexcept;
std::wstring_view wordOrderName(WordOrder order) noexcept;
std::optional<WordOrder> wordOrderNamed(std::wstring_view name) noexcept;

} // namespace ferrox::modbus
