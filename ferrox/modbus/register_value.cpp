/*
 * Converts between register bytes and typed values in both directions. Decoding joins the
 * registers into one 64-bit pattern, reads that by the encoding into a Number, scales it if asked,
 * and can then range-check it into a record of the tag's data type. Encoding runs the other way:
 * unscale, check the range, split the pattern into registers. Texts bypass Number and have their
 * own pair of functions. No state is kept between calls, and failures come back as false, an empty
 * optional or an enum value.
 */
#include "ferrox/modbus/register_value.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace ferrox::modbus {
namespace {

// Indexed by the numeric value of Encoding, so a new encoding needs its name at the same position
// here as in the enum.
constexpr std::wstring_view encodingNames[] = {L"",        L"uint16", L"int16", L"int32", L"uint32",
                                               L"float32", L"int64",  L"float64", L"bit", L"text"};

// These are the types toDataType can fill from a Number. The two lists must stay equal, or
// checkFormat would accept tags that could not receive a value.
bool isNumericType(std::uint16_t type)
{
    switch (type) {
    case vtI1:
    case vtI2:
    case vtUI2:
    case vtI4:
    case vtUI4:
    case vtI8:
    case vtR4:
    case vtR8:
    case vtBool:
        return true;
    default:
        return false;
    }
}

// The registers' bits as one unsigned number, the first register of the value highest.
std::uint64_t joinWords(const ValueFormat& format, std::span<const std::uint8_t> registers)
{
    const std::size_t words = registers.size() / 2;
    const std::uint8_t* p = registers.data();
    const bool lowFirst = format.order == WordOrder::lowFirst;
    // The bytes of one register in the order of their significance.
    const std::size_t high = format.byteSwap ? 1 : 0;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < words; ++i) {
        // In lowFirst order the registers are read from last to first, so the most significant one
        // enters bits first. Registers 0x5678, 0x1234 then give 0x12345678.
        const std::uint8_t* w = p + 2 * (lowFirst ? words - 1 - i : i);
        bits = (bits << 16) | (std::uint64_t{w[high]} << 8) | w[1 - high];
    }
    return bits;
}

// The inverse of joinWords. Here i counts words from the least significant, so in highFirst order
// word 0 goes to the last register; bits beyond the span's width are dropped.
void splitWords(const ValueFormat& format, std::uint64_t bits, std::span<std::uint8_t> registers)
{
    const std::size_t words = registers.size() / 2;
    for (std::size_t i = 0; i < words; ++i) {
        const std::size_t w = format.order == WordOrder::lowFirst ? i : words - 1 - i;
        auto word = static_cast<std::uint16_t>(bits >> (16 * i));
        // Swapping the word beforehand lets the two stores below write high byte first in either
        // case.
        if (format.byteSwap)
            word = static_cast<std::uint16_t>((word << 8) | (word >> 8));
        registers[2 * w] = static_cast<std::uint8_t>(word >> 8);
        registers[2 * w + 1] = static_cast<std::uint8_t>(word & 0xFF);
    }
}

} // namespace

// Each byte becomes one character with the same code, without a code page in between. When the
// result is false, text is left as it was.
bool decodeText(const ValueFormat& format, std::span<const std::uint8_t> registers, std::wstring& text)
{
    if (format.encoding != Encoding::text || registers.empty() || registers.size() != 2u * format.length)
        return false;
    // The character order within a register is the only order a text has.
    const std::size_t first = format.byteSwap ? 1 : 0;
    text.resize(registers.size());
    for (std::size_t i = 0; i < registers.size(); i += 2) {
        text[i] = static_cast<wchar_t>(registers[i + first]);
        text[i + 1] = static_cast<wchar_t>(registers[i + 1 - first]);
    }
    // The explicit length 2 is needed: read as a C string, the literal would end at its leading
    // NUL and nothing would be trimmed. Only the tail is cut, so a NUL between two characters
    // stays.
    const std::size_t end = text.find_last_not_of(std::wstring_view(L"\0 ", 2));
    text.resize(end == std::wstring::npos ? 0 : end + 1);
    return true;
}

namespace {

// Both checks come before the first store, so a refused text leaves the registers as they were.
bool encodeText(const ValueFormat& format, std::wstring_view text, std::span<std::uint8_t> registers)
{
    if (text.size() > registers.size())
        return false;
    // The cast to unsigned also catches negative codes on platforms where wchar_t is signed.
    if (std::any_of(text.begin(), text.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) > 0xFF; }))
        return false;
    for (std::size_t i = 0; i < registers.size(); ++i) {
        // i ^ 1 exchanges 0 with 1, 2 with 3 and so on, which swaps the characters within each
        // register: "ABC" over two registers is stored as B, A, NUL, C.
        const std::size_t at = format.byteSwap ? (i ^ 1) : i;
        registers[at] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
    }
    return true;
}

// kind tells which union member may be read. Integers beyond 2^53 can lose low digits in a double,
// which is why asInteger works on the integer members directly.
double asDouble(const Number& n)
{
    switch (n.kind) {
    case Number::Kind::signedInt: return static_cast<double>(n.i);
    case Number::Kind::unsignedInt: return static_cast<double>(n.u);
    case Number::Kind::boolean: return n.b ? 1.0 : 0.0;
    default: return n.d;
    }
}

// The number as an integer of type Int: a double rounded to the nearest, halves to even; false
// out of Int's range.
template <class Int>
bool asInteger(const Number& n, Int& out)
{
    constexpr auto low = std::numeric_limits<Int>::min();
    constexpr auto high = std::numeric_limits<Int>::max();
    switch (n.kind) {
    case Number::Kind::signedInt:
        // Signed targets compare within int64. For unsigned ones the sign is tested before the
        // cast, which would turn -1 into 2^64 - 1.
        if constexpr (std::is_signed_v<Int>) {
            if (n.i < low || n.i > high)
                return false;
        } else if (n.i < 0 || static_cast<std::uint64_t>(n.i) > high) {
            return false;
        }
        out = static_cast<Int>(n.i);
        return true;
    case Number::Kind::unsignedInt:
        if (n.u > static_cast<std::uint64_t>(high))
            return false;
        out = static_cast<Int>(n.u);
        return true;
    case Number::Kind::boolean:
        out = static_cast<Int>(n.b ? 1 : 0);
        return true;
    default: {
        if (!std::isfinite(n.d))
            return false;
        // Rounding comes before the range test: for int16, 32767.4 becomes 32767 and fits, while
        // 32767.5 becomes 32768 and is refused. nearbyint follows the current rounding mode, by
        // default nearest with halves to even.
        const double r = std::nearbyint(n.d);
        // 2^63 and 2^64 are exact as doubles; the largest integers of the types are not.
        constexpr double limit =
            std::is_signed_v<Int> ? -static_cast<double>(low) : 2.0 * (static_cast<double>(high / 2) + 1);
        // limit is one above the type's maximum, 32768 for int16 and 2 * (32767 + 1) = 65536 for
        // uint16, hence >= at the top but < at the bottom. The test must precede the cast, which
        // is undefined for a double out of range.
        if (r >= limit || r < static_cast<double>(low))
            return false;
        out = static_cast<Int>(r);
        return true;
    }
    }
}

// Any number other than zero is true, including fractions, negatives and infinities. NaN is
// neither, so it gives an empty result.
std::optional<bool> asBool(const Number& n)
{
    const double d = asDouble(n);
    if (std::isnan(d))
        return std::nullopt;
    return d != 0.0;
}

Number real(double d)
{
    Number n;
    n.kind = Number::Kind::real;
    n.d = d;
    return n;
}

// The number a value holds; empty for a text.
std::optional<Number> numberOf(const RegisterValue& value)
{
    Number n;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        n.kind = Number::Kind::signedInt;
        n.i = *i;
    } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        n.kind = Number::Kind::unsignedInt;
        n.u = *u;
    } else if (const auto* d = std::get_if<double>(&value)) {
        n = real(*d);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        n.kind = Number::Kind::boolean;
        n.b = *b;
    } else {
        return std::nullopt;
    }
    return n;
}

RegisterValue valueOf(const Number& n)
{
    switch (n.kind) {
    case Number::Kind::signedInt: return n.i;
    case Number::Kind::unsignedInt: return n.u;
    case Number::Kind::boolean: return n.b;
    default: return n.d;
    }
}

} // namespace

// Callers double this for the byte size they demand of a span. A text of length 0 gives 0, which
// checkFormat reports before its address arithmetic and encodeRegisters refuses as an empty span.
std::uint16_t registerCount(const ValueFormat& format) noexcept
{
    switch (format.encoding) {
    case Encoding::int32:
    case Encoding::uint32:
    case Encoding::float32:
        return 2;
    case Encoding::int64:
    case Encoding::float64:
        return 4;
    case Encoding::text:
        return format.length;
    default:
        return 1;
    }
}

std::uint16_t naturalType(const ValueFormat& format) noexcept
{
    // Scaling turns every number into a double, even for Encoding::none, so this test comes before
    // the encoding is looked at.
    if (format.scaling && format.encoding != Encoding::text)
        return vtR8;
    switch (format.encoding) {
    case Encoding::uint16: return vtUI2;
    case Encoding::int16: return vtI2;
    case Encoding::int32: return vtI4;
    case Encoding::uint32: return vtUI4;
    case Encoding::float32: return vtR4;
    case Encoding::int64: return vtI8;
    case Encoding::float64: return vtR8;
    case Encoding::bit: return vtBool;
    case Encoding::text: return vtBstr;
    default: return vtEmpty;
    }
}

// Judges only the kind of type, not its range: an int32 format passes for a vtI2 tag, and single
// values that are too large are refused later by toDataType.
bool fitsType(const ValueFormat& format, std::uint16_t dataType) noexcept
{
    if (format.encoding == Encoding::text)
        return dataType == vtBstr;
    return isNumericType(dataType);
}

// Returns the first problem found, so a format with several shows them one at a time, and later
// tests may rely on earlier ones.
FormatProblem checkFormat(const ValueFormat& format, std::uint32_t address, bool registers,
                          std::uint16_t dataType) noexcept
{
    if (format.encoding != Encoding::none && !registers)
        return FormatProblem::notRegister;
    if (format.encoding == Encoding::bit && format.bit > maxBit)
        return FormatProblem::bitRange;
    if (format.encoding == Encoding::text && (format.length == 0 || format.length > maxTextRegisters))
        return FormatProblem::textLength;
    // A text length of 0 was returned above, so the count is at least 1 and the subtraction cannot
    // wrap. A float64 at 65532 ends at 65535 and fits; at 65533 it would end at 65536.
    if (registers && (address & 0xFFFFu) + registerCount(format) - 1u > 0xFFFFu)
        return FormatProblem::pastLastAddress;
    if (const auto& s = format.scaling) {
        if (format.encoding == Encoding::text)
            return FormatProblem::textScaled;
        if (!std::isfinite(s->rawLow) || !std::isfinite(s->rawHigh) || !std::isfinite(s->euLow) ||
            !std::isfinite(s->euHigh))
            return FormatProblem::notFinite;
        // Equal raw bounds would make scale divide by zero. Equal engineering bounds are accepted,
        // since unscale handles them itself.
        if (s->rawLow == s->rawHigh)
            return FormatProblem::rawRange;
    }
    if (!fitsType(format, dataType))
        return FormatProblem::typeMismatch;
    return FormatProblem::none;
}

std::optional<Number> decodeNumber(const ValueFormat& format, std::span<const std::uint8_t> registers) noexcept
{
    Number n;
    return decodeNumber(format, registers, n) ? std::optional(n) : std::nullopt;
}

bool decodeNumber(const ValueFormat& format, std::span<const std::uint8_t> registers, Number& n) noexcept
{
    // The exact size match also limits joinWords to four registers, as many as its 64 bits can
    // hold.
    if (format.encoding == Encoding::text || registers.size() != 2u * registerCount(format))
        return false;
    const std::uint64_t bits = joinWords(format, registers);
    n.kind = Number::Kind::signedInt;
    switch (format.encoding) {
    case Encoding::int16:
        // The narrowing casts read the low bits as two's complement: a register of 0xFFFE is 65534
        // in bits and -2 in n.i.
        n.i = static_cast<std::int16_t>(bits);
        break;
    case Encoding::int32:
        n.i = static_cast<std::int32_t>(bits);
        break;
    case Encoding::int64:
        n.i = static_cast<std::int64_t>(bits);
        break;
    case Encoding::float32:
        n.kind = Number::Kind::real;
        // The joined bits are the float's own pattern, not a number to convert: 0x41C80000 gives
        // 25.0.
        n.d = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
        break;
    case Encoding::float64:
        n.kind = Number::Kind::real;
        n.d = std::bit_cast<double>(bits);
        break;
    case Encoding::bit:
        n.kind = Number::Kind::boolean;
        // Bit 0 is the least significant bit of the register once the byte swap is undone, so
        // 0x0008 has bit 3 set.
        n.b = ((bits >> format.bit) & 1u) != 0;
        break;
    default: // none, uint16, uint32
        n.kind = Number::Kind::unsignedInt;
        n.u = bits;
        break;
    }
    if (format.scaling) {
        // asDouble reads the member that the old kind names, so kind may change only after the
        // scaled result is stored. A bit enters the scaling as 0.0 or 1.0.
        n.d = scale(*format.scaling, asDouble(n));
        n.kind = Number::Kind::real;
    }
    return true;
}

std::optional<RegisterValue> decodeRegisters(const ValueFormat& format, std::span<const std::uint8_t> registers)
{
    if (format.encoding != Encoding::text) {
        const auto n = decodeNumber(format, registers);
        return n ? std::optional<RegisterValue>(valueOf(*n)) : std::nullopt;
    }
    std::wstring text;
    if (!decodeText(format, registers, text))
        return std::nullopt;
    return text;
}

bool encodeRegisters(const ValueFormat& format, const RegisterValue& value, std::span<std::uint8_t> registers)
{
    if (registers.size() != 2u * registerCount(format) || registers.empty())
        return false;
    if (format.encoding == Encoding::text) {
        const auto* text = std::get_if<std::wstring>(&value);
        return text && encodeText(format, *text, registers);
    }
    const auto number = numberOf(value);
    if (!number)
        return false;
    // An unscaled number keeps its own kind, so a 64-bit integer reaches asInteger with all its
    // digits. A scaled one becomes a double and is rounded there.
    const Number raw = format.scaling ? real(unscale(*format.scaling, asDouble(*number))) : *number;
    std::uint64_t bits = 0;
    switch (format.encoding) {
    case Encoding::int16: {
        std::int16_t v = 0;
        if (!asInteger(raw, v))
            return false;
        // Going through uint16_t keeps the sign from spreading into the upper bits: -2 becomes
        // 0xFFFE.
        bits = static_cast<std::uint16_t>(v);
        break;
    }
    case Encoding::int32: {
        std::int32_t v = 0;
        if (!asInteger(raw, v))
            return false;
        bits = static_cast<std::uint32_t>(v);
        break;
    }
    case Encoding::uint32: {
        std::uint32_t v = 0;
        if (!asInteger(raw, v))
            return false;
        bits = v;
        break;
    }
    case Encoding::int64: {
        std::int64_t v = 0;
        if (!asInteger(raw, v))
            return false;
        bits = static_cast<std::uint64_t>(v);
        break;
    }
    case Encoding::float32: {
        const double d = asDouble(raw);
        // A finite double beyond float's range is refused, as casting it would be undefined.
        // Infinities and NaN pass, since a float can hold them.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return false;
        bits = std::bit_cast<std::uint32_t>(static_cast<float>(d));
        break;
    }
    case Encoding::float64:
        bits = std::bit_cast<std::uint64_t>(asDouble(raw));
        break;
    case Encoding::bit: {
        const auto on = asBool(raw);
        if (!on || format.bit > maxBit)
            return false;
        // The caller must supply the register's present content, because the other 15 bits are
        // taken from it. joinWords undoes the byte swap so that mask meets the right bit, and
        // splitWords restores it: setting bit 3 in 0x0101 gives 0x0109.
        bits = joinWords(format, registers);
        const std::uint64_t mask = std::uint64_t{1} << format.bit;
        bits = *on ? (bits | mask) : (bits & ~mask);
        break;
    }
    default: { // none, uint16
        std::uint16_t v = 0;
        if (!asInteger(raw, v))
            return false;
        bits = v;
        break;
    }
    }
    // The only store for numbers. Each refusal above returns before it, which is what keeps
    // registers unchanged on false.
    splitWords(format, bits, registers);
    return true;
}

double scale(const Scaling& s, double raw) noexcept
{
    // With raw 4 to 20 mapped to 0 to 100, a raw 12 gives 0 + 8 * 100 / 16 = 50. Without clamp,
    // raw values outside the bounds extend the same line.
    double eu = s.euLow + (raw - s.rawLow) * (s.euHigh - s.euLow) / (s.rawHigh - s.rawLow);
    // An inverted scaling has euLow above euHigh, and std::clamp requires its lower bound first,
    // hence min and max.
    if (s.clamp)
        eu = std::clamp(eu, std::min(s.euLow, s.euHigh), std::max(s.euLow, s.euHigh));
    return eu;
}

double unscale(const Scaling& s, double eu) noexcept
{
    // Clamping before the conversion also bounds the raw result: with 4 to 20 mapped to 0 to 100,
    // a written 120 becomes 100 and gives raw 20.
    if (s.clamp)
        eu = std::clamp(eu, std::min(s.euLow, s.euHigh), std::max(s.euLow, s.euHigh));
    // With equal engineering bounds the line is flat and has no inverse; rawLow is returned in
    // place of a division by zero.
    if (s.euHigh == s.euLow)
        return s.rawLow;
    return s.rawLow + (eu - s.euLow) * (s.rawHigh - s.rawLow) / (s.euHigh - s.euLow);
}

bool toDataType(const Number& value, std::uint16_t dataType, ValueRecord& r) noexcept
{
    r.vt = dataType;
    switch (dataType) {
    case vtI1:
        // The type of the field passed in sets the range that asInteger tests, so each case needs
        // the field belonging to its type.
        return asInteger(value, r.cVal);
    case vtI2:
        return asInteger(value, r.iVal);
    case vtUI2:
        return asInteger(value, r.uiVal);
    case vtI4:
        return asInteger(value, r.lVal);
    case vtUI4:
        return asInteger(value, r.ulVal);
    case vtI8:
        return asInteger(value, r.llVal);
    case vtR4: {
        const double d = asDouble(value);
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return false;
        r.fltVal = static_cast<float>(d);
        return true;
    }
    case vtR8:
        r.dblVal = asDouble(value);
        return true;
    case vtBool: {
        const auto b = asBool(value);
        if (!b)
            return false;
        // True is stored as -1, all bits set, as VARIANT_TRUE is on Windows.
        r.boolVal = *b ? -1 : 0;
        return true;
    }
    default:
        return false;
    }
}

// Tells two failures apart: none when no number could be read, because of a text format or a wrong
// span size, and doesNotFit when one was read but the data type cannot take it, such as a uint16
// of 40000 for vtI2.
Decoded decodeAs(const ValueFormat& format, std::span<const std::uint8_t> registers, std::uint16_t dataType,
                 ValueRecord& record) noexcept
{
    Number n;
    if (!decodeNumber(format, registers, n))
        return Decoded::none;
    return toDataType(n, dataType, record) ? Decoded::value : Decoded::doesNotFit;
}

std::optional<ValueRecord> toDataType(const Number& value, std::uint16_t dataType) noexcept
{
    ValueRecord r;
    return toDataType(value, dataType, r) ? std::optional(r) : std::nullopt;
}

std::optional<ValueRecord> toDataType(const RegisterValue& value, std::uint16_t dataType) noexcept
{
    const auto n = numberOf(value);
    return n ? toDataType(*n, dataType) : std::nullopt;
}

std::wstring_view encodingName(Encoding encoding) noexcept
{
    // An Encoding cast from a number outside the enum gives an index past the table, which the
    // bound check turns into an empty view.
    const auto i = static_cast<std::size_t>(encoding);
    return i < std::size(encodingNames) ? encodingNames[i] : std::wstring_view();
}

std::optional<Encoding> encodingNamed(std::wstring_view name) noexcept
{
    // The search starts at 1, so no name yields Encoding::none. Names must match exactly, case
    // included.
    for (std::size_t i = 1; i < std::size(encodingNames); ++i)
        if (encodingNames[i] == name)
            return static_cast<Encoding>(i);
    return std::nullopt;
}

std::wstring_view wordOrderName(WordOrder order) noexcept
{
    return order == WordOrder::lowFirst ? L"low" : L"high";
}

std::optional<WordOrder> wordOrderNamed(std::wstring_view name) noexcept
{
    if (name == L"high")
        return WordOrder::highFirst;
    if (name == L"low")
        return WordOrder::lowFirst;
    return std::nullopt;
}

} // namespace ferrox::modbus
