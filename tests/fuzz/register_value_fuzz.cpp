// A tag's registers decoded by its format, and encoded again.
//
// Input: the encoding (byte 0, modulo 10), flags (byte 1: bit 0 low word first, bit 1 byte
// swap, bits 2-5 the bit, bit 6 scaled, bit 7 clamp), a text length (byte 2, 1 to 125), with
// bit 6 four doubles of scaling, then the registers.
//
// Properties: decoding the registers gives a value; without scaling, encoding that value and
// decoding the result gives the same value back, and for numbers the same registers; a bit
// changes its own bit only; a scaled value is the scaling of the raw one; a value converted to
// a data type keeps its number where the type can hold it.

#include "ferrox/modbus/register_value.h"

#include "fuzz_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace ferrox::modbus;

namespace {

bool sameValue(const RegisterValue& a, const RegisterValue& b)
{
    if (a.index() != b.index())
        return false;
    if (const auto* x = std::get_if<double>(&a)) {
        const double y = std::get<double>(b);
        return (std::isnan(*x) && std::isnan(y)) || std::memcmp(x, &y, sizeof y) == 0;
    }
    return a == b;
}

bool isNan(const RegisterValue& v)
{
    const auto* d = std::get_if<double>(&v);
    return d && std::isnan(*d);
}

void checkConversions(const RegisterValue& v)
{
    for (const std::uint16_t type : {vtI1, vtI2, vtUI2, vtI4, vtUI4, vtI8, vtR4, vtR8, vtBool, vtBstr, vtEmpty}) {
        const auto r = toDataType(v, type);
        if (type == vtBstr || type == vtEmpty || std::holds_alternative<std::wstring>(v)) {
            FX_FUZZ_CHECK(!r);
            continue;
        }
        if (r)
            FX_FUZZ_CHECK(r->vt == type);
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        const auto r = toDataType(v, vtI8);
        FX_FUZZ_CHECK(r && r->llVal == *i);
        const auto s = toDataType(v, vtI2);
        FX_FUZZ_CHECK(static_cast<bool>(s) == (*i >= -32768 && *i <= 32767));
        if (s)
            FX_FUZZ_CHECK(s->iVal == *i);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        const auto r = toDataType(v, vtUI4);
        FX_FUZZ_CHECK(static_cast<bool>(r) == (*u <= 0xFFFFFFFFu));
        if (r)
            FX_FUZZ_CHECK(r->ulVal == *u);
    }
    if (const auto* d = std::get_if<double>(&v); d && std::isfinite(*d)) {
        const auto r = toDataType(v, vtR8);
        FX_FUZZ_CHECK(r && std::memcmp(&r->dblVal, d, sizeof *d) == 0);
        if (const auto l = toDataType(v, vtI4))
            FX_FUZZ_CHECK(std::fabs(static_cast<double>(l->lVal) - *d) <= 0.5);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    ValueFormat f;
    f.encoding = static_cast<Encoding>(data[0] % 10);
    f.order = (data[1] & 1) ? WordOrder::lowFirst : WordOrder::highFirst;
    f.byteSwap = (data[1] & 2) != 0;
    f.bit = static_cast<std::uint8_t>((data[1] >> 2) & 0x0F);
    f.length = static_cast<std::uint16_t>(1 + data[2] % maxTextRegisters);
    std::size_t at = 3;
    if (data[1] & 0x40) {
        if (size < at + 32)
            return 0;
        double bounds[4];
        std::memcpy(bounds, data + at, sizeof bounds);
        at += sizeof bounds;
        f.scaling = Scaling{bounds[0], bounds[1], bounds[2], bounds[3], (data[1] & 0x80) != 0};
        if (f.encoding == Encoding::text ||
            checkFormat(f, 0, true, vtR8) != FormatProblem::none)
            return 0;
    }
    const std::size_t bytes = 2u * registerCount(f);
    if (size - at < bytes)
        return 0;
    // Exactly the registers on the heap, so that any read past them is an overflow.
    const auto registers = std::make_unique<std::uint8_t[]>(bytes);
    std::memcpy(registers.get(), data + at, bytes);
    const std::span<const std::uint8_t> in(registers.get(), bytes);

    FX_FUZZ_CHECK(!decodeRegisters(f, in.first(bytes - 1)));
    const auto value = decodeRegisters(f, in);
    FX_FUZZ_CHECK(value.has_value());
    checkConversions(*value);

    if (f.scaling) {
        ValueFormat plain = f;
        plain.scaling.reset();
        const auto unscaled = decodeRegisters(plain, in);
        FX_FUZZ_CHECK(unscaled.has_value());
        const auto raw = toDataType(*unscaled, vtR8);
        FX_FUZZ_CHECK(raw.has_value());
        const double expected = scale(*f.scaling, raw->dblVal);
        const double got = std::get<double>(*value);
        FX_FUZZ_CHECK((std::isnan(expected) && std::isnan(got)) || expected == got);
        return 0;
    }

    std::vector<std::uint8_t> out(in.begin(), in.end());
    if (f.encoding != Encoding::bit)
        std::fill(out.begin(), out.end(), std::uint8_t{0xA5});
    FX_FUZZ_CHECK(encodeRegisters(f, *value, out));
    const auto again = decodeRegisters(f, out);
    FX_FUZZ_CHECK(again && sameValue(*again, *value));
    if (f.encoding != Encoding::text && !isNan(*value))
        FX_FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin()));

    if (f.encoding == Encoding::bit) {
        // The other value of the bit: only that bit changes.
        std::vector<std::uint8_t> flipped(in.begin(), in.end());
        FX_FUZZ_CHECK(encodeRegisters(f, !std::get<bool>(*value), flipped));
        const std::uint16_t before = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
        const std::uint16_t after = static_cast<std::uint16_t>((flipped[0] << 8) | flipped[1]);
        const unsigned shift = f.byteSwap ? (f.bit + 8u) % 16u : f.bit;
        FX_FUZZ_CHECK((before ^ after) == (1u << shift));
    }
    return 0;
}
