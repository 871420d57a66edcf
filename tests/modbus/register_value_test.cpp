/*
 * Checks the conversion between raw register bytes, typed values, scaled engineering values and
 * the data types of tags. Nearly every test walks a table of named cases; the small builders at
 * the top fill in a ValueFormat so that a case fits on a line. Decoding and encoding are run
 * against each other, refused values must leave the output untouched, and checkFormat is tested on
 * formats and addresses that cannot be read together.
 */
#include "ferrox/modbus/register_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;
using Bytes = std::vector<std::uint8_t>;

// A {} passed as the order in the tables below means the enumerator with value 0; the cases that
// use it expect the high word first.
ValueFormat format(Encoding e, WordOrder order = WordOrder::highFirst, bool swap = false)
{
    ValueFormat f;
    f.encoding = e;
    f.order = order;
    f.byteSwap = swap;
    return f;
}

// The bit number is not limited here, which lets a later test build a format with bit 16 and see
// it refused.
ValueFormat bitOf(std::uint8_t bit)
{
    ValueFormat f = format(Encoding::bit);
    f.bit = bit;
    return f;
}

// The length counts registers of two characters each, so text(4) has room for 8 characters. Zero
// and 126 are also passed, to build formats that must be refused.
ValueFormat text(std::uint16_t registers, bool swap = false)
{
    ValueFormat f = format(Encoding::text, WordOrder::highFirst, swap);
    f.length = registers;
    return f;
}

ValueFormat scaled(Encoding e, Scaling s)
{
    ValueFormat f = format(e);
    f.scaling = s;
    return f;
}

constexpr auto low = WordOrder::lowFirst;

// The registers as a device holds them, and the value they stand for in each format.
TEST(RegisterValue, decodesEveryEncodingAndEncodesItBack)
{
    struct Case {
        const char* what;
        ValueFormat format;
        Bytes registers;
        RegisterValue value;
    };
    // Word order and byte swap are independent steps. 123.456f is 0x42F6E979: low word first gives
    // E979 42F6, and swapping the bytes within each register as well gives 79E9 F642. Bit 0 is the
    // lowest bit of the register's second byte, bit 15 the highest of its first. Text loses its
    // trailing spaces and NULs but keeps inner spaces, and a byte such as 0xC4 becomes the
    // character with the same code.
    const Case cases[] = {
        {"uint16", format(Encoding::uint16), {0xFF, 0xFE}, std::uint64_t{65534}},
        {"int16 -2", format(Encoding::int16), {0xFF, 0xFE}, std::int64_t{-2}},
        {"int16 swapped", format(Encoding::int16, {}, true), {0xFE, 0xFF}, std::int64_t{-2}},
        {"int32 -2", format(Encoding::int32), {0xFF, 0xFF, 0xFF, 0xFE}, std::int64_t{-2}},
        {"int32 low word first", format(Encoding::int32, low), {0x00, 0x01, 0x00, 0x02}, std::int64_t{0x20001}},
        {"uint32", format(Encoding::uint32), {0xFF, 0xFF, 0xFF, 0xFE}, std::uint64_t{0xFFFFFFFE}},
        {"float 123.456", format(Encoding::float32), {0x42, 0xF6, 0xE9, 0x79}, double{123.456f}},
        {"float low word first", format(Encoding::float32, low), {0xE9, 0x79, 0x42, 0xF6}, double{123.456f}},
        {"float swapped bytes", format(Encoding::float32, {}, true), {0xF6, 0x42, 0x79, 0xE9}, double{123.456f}},
        {"float both", format(Encoding::float32, low, true), {0x79, 0xE9, 0xF6, 0x42}, double{123.456f}},
        {"int64 2^40+5", format(Encoding::int64), {0, 0, 0x01, 0, 0, 0, 0, 0x05}, std::int64_t{(1ll << 40) + 5}},
        {"int64 low word first", format(Encoding::int64, low), {0, 0x05, 0, 0, 0x01, 0, 0, 0},
         std::int64_t{(1ll << 40) + 5}},
        {"int64 -1", format(Encoding::int64), Bytes(8, 0xFF), std::int64_t{-1}},
        {"double -2.5", format(Encoding::float64), {0xC0, 0x04, 0, 0, 0, 0, 0, 0}, -2.5},
        {"double low word first", format(Encoding::float64, low), {0, 0, 0, 0, 0, 0, 0xC0, 0x04}, -2.5},
        {"bit 0 of 0x8001", bitOf(0), {0x80, 0x01}, true},
        {"bit 15 of 0x8001", bitOf(15), {0x80, 0x01}, true},
        {"bit 1 of 0x8001", bitOf(1), {0x80, 0x01}, false},
        {"text PUMP-07", text(4), {'P', 'U', 'M', 'P', '-', '0', '7', 0}, std::wstring(L"PUMP-07")},
        {"text low byte first", text(4, true), {'U', 'P', 'P', 'M', '0', '-', 0, '7'}, std::wstring(L"PUMP-07")},
        {"text with spaces cut", text(3), {'A', ' ', 'B', ' ', ' ', ' '}, std::wstring(L"A B")},
        {"text of NULs", text(2), {0, 0, 0, 0}, std::wstring()},
        {"text Latin-1", text(1), {0xC4, 'x'}, std::wstring(L"\u00C4x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = decodeRegisters(c.format, c.registers);
        ASSERT_TRUE(got);
        // The kind of value is compared along with the number: an int16 must give a signed value
        // and a uint16 an unsigned one, or the variants differ.
        EXPECT_EQ(*got, c.value);
        // A bit keeps the other bits of the register it is written into.
        Bytes out = c.format.encoding == Encoding::bit ? c.registers : Bytes(c.registers.size(), 0x5A);
        // The decoded text no longer tells whether it was padded with spaces or NULs, so the bytes
        // written may differ from the original ones. Text is therefore compared after decoding it
        // again.
        if (c.format.encoding == Encoding::text)
            out.assign(c.registers.size(), 0);
        // For plain numbers the buffer starts as 0x5A bytes, so a byte that the encoder left alone
        // would show up in the comparison.
        ASSERT_TRUE(encodeRegisters(c.format, c.value, out));
        if (c.format.encoding == Encoding::text)
            EXPECT_EQ(decodeRegisters(c.format, out), got);
        else
            EXPECT_EQ(out, c.registers);
    }
}

TEST(RegisterValue, registersOfTheWrongSizeDecodeToNothing)
{
    // A float needs 4 bytes, and half of one is refused, not read as a shorter number.
    EXPECT_FALSE(decodeRegisters(format(Encoding::float32), Bytes{0x42, 0xF6}));
    EXPECT_FALSE(decodeRegisters(format(Encoding::int16), Bytes{}));
    // The size agrees with the format here, 0 bytes for 0 registers, but a text without registers
    // is still no value.
    EXPECT_FALSE(decodeRegisters(text(0), Bytes{}));
    // Four bytes are two registers, one more than a uint16 takes. The size must match exactly, not
    // just be large enough.
    Bytes two(4);
    EXPECT_FALSE(encodeRegisters(format(Encoding::uint16), std::uint64_t{1}, two));
}

TEST(RegisterValue, encodingRefusesWhatTheFormatCannotHold)
{
    struct Case {
        const char* what;
        ValueFormat format;
        RegisterValue value;
    };
    // Many of these lie just past a limit: 32768 for int16, 2^32 for uint32, five characters for a
    // text of four. 2^63 is the delicate one: the largest int64 has no exact double and rounds up
    // to 2^63, so a plain "not above the maximum" test would let it through. Texts are not parsed
    // as numbers, nor numbers printed as texts.
    const Case cases[] = {
        {"int16 too large", format(Encoding::int16), std::int64_t{32768}},
        {"uint16 negative", format(Encoding::uint16), std::int64_t{-1}},
        {"uint32 too large", format(Encoding::uint32), std::uint64_t{1} << 32},
        {"int32 from infinity", format(Encoding::int32), INFINITY},
        {"int64 from 2^63", format(Encoding::int64), 9223372036854775808.0},
        {"float beyond its range", format(Encoding::float32), 1e300},
        {"a number from a text", format(Encoding::float64), std::wstring(L"1")},
        {"a text from a number", text(2), 1.0},
        {"a text too long", text(2), std::wstring(L"PUMP-")},
        {"a character above 255", text(2), std::wstring(L"\u0100")},
        {"a bit from NaN", bitOf(3), NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer has the right size for the format, so a refusal can only come from the value.
        Bytes out(2u * registerCount(c.format), 0x77);
        EXPECT_FALSE(encodeRegisters(c.format, c.value, out));
        // A refused value must leave the registers as they were, with no half-written result.
        EXPECT_EQ(out, Bytes(out.size(), 0x77));
    }
    // Numbers of other kinds are taken when they fit; halves round to even.
    Bytes out(2);
    // 2.5 lies halfway between 2 and 3 and goes to the even 2.
    ASSERT_TRUE(encodeRegisters(format(Encoding::int16), 2.5, out));
    EXPECT_EQ(out, (Bytes{0, 2}));
    // -3.5 goes to the even -4, which is 0xFFFC as 16 bits.
    ASSERT_TRUE(encodeRegisters(format(Encoding::int16), -3.5, out));
    EXPECT_EQ(out, (Bytes{0xFF, 0xFC}));
    // The register still holds 0xFFFC from the step before. 7 counts as true and bit 15 is set
    // already, so both bytes stay the same.
    ASSERT_TRUE(encodeRegisters(bitOf(15), std::int64_t{7}, out));
    EXPECT_EQ(out, (Bytes{0xFF, 0xFC}));
}

TEST(RegisterValue, scalingWithAndWithoutClamp)
{
    // The values are raw low, raw high, EU low, EU high and whether to clamp. Without clamping,
    // the line simply goes on beyond both ends.
    const Scaling counts{0, 4000, 0, 100, false};
    const Scaling clamped{0, 4000, 0, 100, true};
    // The raw range may run downwards. For raw 1000 the fraction is (1000 - 4000) / (0 - 4000) =
    // 0.75, and -10 + 0.75 * 20 = 5. Raw 10000 gives a fraction of -1.5, thus -40, which is
    // clamped to -10.
    const Scaling falling{4000, 0, -10, 10, true};
    struct Case {
        const char* what;
        ValueFormat format;
        Bytes registers;
        double eu;
    };
    // With 0 to 4000 mapped to 0 to 100, raw 0x07D0 = 2000 gives 50 and 0x1F40 = 8000 gives 200,
    // or 100 when clamped. The encoding is applied first, so 0xFFFE as int16 is -2, below the
    // range. Encoding none reads one register as a number, and a bit is scaled as 0 or 1.
    const Case cases[] = {
        {"the middle", scaled(Encoding::uint16, counts), {0x07, 0xD0}, 50},
        {"above the range", scaled(Encoding::uint16, counts), {0x1F, 0x40}, 200},
        {"above the range, clamped", scaled(Encoding::uint16, clamped), {0x1F, 0x40}, 100},
        {"below the range, clamped", scaled(Encoding::int16, clamped), {0xFF, 0xFE}, 0},
        {"a falling scale", scaled(Encoding::int32, falling), {0, 0, 0x03, 0xE8}, 5},
        {"a falling scale, clamped", scaled(Encoding::int32, falling), {0, 0, 0x27, 0x10}, -10},
        {"a float scaled", scaled(Encoding::float32, counts), {0x45, 0x7A, 0, 0}, 100}, // 4000.0f
        {"a bit scaled", scaled(Encoding::bit, {0, 1, 10, 20, false}), {0, 1}, 20},
        {"the default register scaled", scaled(Encoding::none, counts), {0x0F, 0xA0}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = decodeRegisters(c.format, c.registers);
        ASSERT_TRUE(got);
        // A scaled value comes back as a double even when the registers hold an integer or a bit.
        ASSERT_TRUE(std::holds_alternative<double>(*got));
        EXPECT_DOUBLE_EQ(std::get<double>(*got), c.eu);
    }
    // Back to raw counts for a write, clamped to the range first when the scaling says so.
    EXPECT_DOUBLE_EQ(unscale(counts, 25), 1000);
    // 150 is cut to 100 first and then gives 4000 counts; unclamped it would be 6000.
    EXPECT_DOUBLE_EQ(unscale(clamped, 150), 4000);
    Bytes out(2);
    // 12.5 of 100 is 500 of 4000 counts, 0x01F4. The range of the encoding applies to these
    // counts, not to the value before unscaling.
    ASSERT_TRUE(encodeRegisters(scaled(Encoding::uint16, counts), 12.5, out));
    EXPECT_EQ(out, (Bytes{0x01, 0xF4}));
    EXPECT_FALSE(encodeRegisters(scaled(Encoding::uint16, counts), 2000.0, out)); // 80,000 counts
}

TEST(RegisterValue, convertsToTheTagsDataType)
{
    struct Case {
        const char* what;
        RegisterValue value;
        std::uint16_t type;
        bool fits;
        double number;
    };
    // A number that the type cannot hold is refused, not wrapped or cut: 200 does not fit the
    // signed vtI1, nor 1e300 a float. Fractions are no obstacle and round half to even, so 2.5
    // gives 2 and 3.5 gives 4. NaN passes into a double but not into an integer. A boolean that is
    // true is stored as -1, whatever nonzero number it came from here.
    const Case cases[] = {
        {"-2 as Short", std::int64_t{-2}, vtI2, true, -2},
        {"-2 as Word", std::int64_t{-2}, vtUI2, false, 0},
        {"65535 as Word", std::uint64_t{65535}, vtUI2, true, 65535},
        {"65536 as Word", std::uint64_t{65536}, vtUI2, false, 0},
        {"2^40 as Long", std::int64_t{1ll << 40}, vtI4, false, 0},
        {"2^40 as LLong", std::int64_t{1ll << 40}, vtI8, true, 1099511627776.0},
        {"2^32-1 as DWord", std::uint64_t{0xFFFFFFFF}, vtUI4, true, 4294967295.0},
        {"2.5 as Long", 2.5, vtI4, true, 2},
        {"3.5 as Long", 3.5, vtI4, true, 4},
        {"-128 as Byte", std::int64_t{-128}, vtI1, true, -128},
        {"200 as Byte", std::uint64_t{200}, vtI1, false, 0},
        {"NaN as Long", NAN, vtI4, false, 0},
        {"NaN as Double", NAN, vtR8, true, NAN},
        {"1e300 as Float", 1e300, vtR4, false, 0},
        {"true as Long", true, vtI4, true, 1},
        {"7 as Boolean", std::int64_t{7}, vtBool, true, -1},
        {"0 as Boolean", 0.0, vtBool, true, 0},
        {"a text as Long", std::wstring(L"1"), vtI4, false, 0},
        {"a number as String", 1.0, vtBstr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = toDataType(c.value, c.type);
        // This has to stop the test on a mismatch, because the code below reads the result.
        ASSERT_EQ(r.has_value(), c.fits);
        if (!r)
            continue;
        EXPECT_EQ(r->vt, c.type);
        double got = 0;
        // The value must be read from the field that belongs to the type. The String case never
        // gets here, as it has no result.
        switch (c.type) {
        case vtI1: got = r->cVal; break;
        case vtI2: got = r->iVal; break;
        case vtUI2: got = r->uiVal; break;
        case vtI4: got = r->lVal; break;
        case vtUI4: got = r->ulVal; break;
        // 2^40 is a power of two and exact in a double, so the cast loses nothing.
        case vtI8: got = static_cast<double>(r->llVal); break;
        case vtR4: got = r->fltVal; break;
        case vtR8: got = r->dblVal; break;
        case vtBool: got = r->boolVal; break;
        default: break;
        }
        // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
        if (std::isnan(c.number))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_EQ(got, c.number);
    }
}

TEST(RegisterValue, formatsThatCannotBeRead)
{
    struct Case {
        const char* what;
        ValueFormat format;
        std::uint32_t address;
        // True for an object made of registers, false for a coil, which has no bytes to apply an
        // encoding to but may be scaled.
        bool registers;
        std::uint16_t type;
        FormatProblem problem;
    };
    // A value must end at address 65535 or before: a text of 125 registers fits at 65411, since
    // 65411 + 124 = 65535, and fails at 65412. Addresses count by their low 16 bits, so 65536 +
    // 65535 is treated as 65535. Equal raw bounds would mean dividing by zero and are refused,
    // while equal EU bounds just make a constant. Texts go with the String type alone and take no
    // scaling.
    const Case cases[] = {
        {"a float at 65534", format(Encoding::float32), 65534, true, vtR4, FormatProblem::none},
        {"a float at 65535", format(Encoding::float32), 65535, true, vtR4, FormatProblem::pastLastAddress},
        {"a double at 65533", format(Encoding::float64), 65533, true, vtR8, FormatProblem::pastLastAddress},
        {"a text to the last address", text(125), 65411, true, vtBstr, FormatProblem::none},
        {"a text past it", text(125), 65412, true, vtBstr, FormatProblem::pastLastAddress},
        {"bit 15", bitOf(15), 0, true, vtBool, FormatProblem::none},
        {"bit 16", bitOf(16), 0, true, vtBool, FormatProblem::bitRange},
        {"a text of no register", text(0), 0, true, vtBstr, FormatProblem::textLength},
        {"a text of 126 registers", text(126), 0, true, vtBstr, FormatProblem::textLength},
        {"raw low = raw high", scaled(Encoding::int16, {5, 5, 0, 1, false}), 0, true, vtR8, FormatProblem::rawRange},
        {"an infinite bound", scaled(Encoding::int16, {0, 1, 0, INFINITY, false}), 0, true, vtR8,
         FormatProblem::notFinite},
        {"EU low = EU high is a constant", scaled(Encoding::int16, {0, 1, 3, 3, false}), 0, true, vtR8,
         FormatProblem::none},
        {"an encoding on a coil", format(Encoding::int16), 0, false, vtI2, FormatProblem::notRegister},
        {"a scaled coil", scaled(Encoding::none, {0, 1, 0, 5, false}), 0, false, vtR8, FormatProblem::none},
        {"a scaled text", [] { auto f = text(2); f.scaling = Scaling{0, 1, 0, 1, false}; return f; }(), 0, true,
         vtBstr, FormatProblem::textScaled},
        {"a text as Long", text(2), 0, true, vtI4, FormatProblem::typeMismatch},
        {"a float as String", format(Encoding::float32), 0, true, vtBstr, FormatProblem::typeMismatch},
        {"a float as Long", format(Encoding::float32), 0, true, vtI4, FormatProblem::none},
        {"the low 16 bits of the address", format(Encoding::float32), 65536 + 65535, true, vtR4,
         FormatProblem::pastLastAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkFormat(c.format, c.address, c.registers, c.type), c.problem);
    }
}

TEST(RegisterValue, namesAndWidths)
{
    // Starts at 1 to leave out Encoding::none, and relies on text being the last enumerator and on
    // the values having no gaps. An encoding added after text would not be covered.
    for (int i = 1; i <= static_cast<int>(Encoding::text); ++i) {
        const auto e = static_cast<Encoding>(i);
        EXPECT_EQ(encodingNamed(encodingName(e)), e);
    }
    // An unknown name gives no encoding at all, not a default one.
    EXPECT_FALSE(encodingNamed(L""));
    EXPECT_FALSE(encodingNamed(L"Float32"));
    EXPECT_EQ(wordOrderNamed(wordOrderName(WordOrder::lowFirst)), WordOrder::lowFirst);
    EXPECT_FALSE(wordOrderNamed(L"middle"));
    // Without an encoding the value still takes one register.
    EXPECT_EQ(registerCount(format(Encoding::none)), 1);
    EXPECT_EQ(registerCount(format(Encoding::uint32)), 2);
    EXPECT_EQ(registerCount(format(Encoding::int64)), 4);
    EXPECT_EQ(registerCount(text(7)), 7);
    EXPECT_EQ(naturalType(format(Encoding::int16)), vtI2);
    EXPECT_EQ(naturalType(format(Encoding::uint16)), vtUI2);
    EXPECT_EQ(naturalType(format(Encoding::bit)), vtBool);
    // Scaling makes the natural type a double, whatever the encoding would give by itself.
    EXPECT_EQ(naturalType(scaled(Encoding::int32, {0, 1, 0, 1, false})), vtR8);
    // With neither encoding nor scaling there is no type to suggest, which vtEmpty stands for.
    EXPECT_EQ(naturalType(format(Encoding::none)), vtEmpty);
}

} // namespace
