// The record's fields taken from the texts a user types and shown again: serial numbers and
// floats parsed as the C library parses them, texts stored and read back, the data address
// taken from the indicator.
//
// Input: 8 bytes of a number's bits, then the text.

#include "calibro/device_record.h"

#include "fuzz_check.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

using namespace calibro;

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The C library's reading of a decimal integer, with the text cut at its first zero byte as a C
// string is: strtoll for a negative number, strtoull (up to the largest unsigned value) otherwise.
std::uint64_t cSerialNumber(const std::string& text)
{
    const char* s = text.c_str();
    while (isSpace(*s))
        ++s;
    if (*s == '-')
        return static_cast<std::uint64_t>(std::strtoll(s, nullptr, 10));
    return std::strtoull(s, nullptr, 10);
}

// The C library's reading of a decimal floating-point number (no "inf", "nan" or hexadecimal
// forms: those give 0), rounded to single precision through double.
float cFloat(const std::string& text)
{
    const char* s = text.c_str();
    while (isSpace(*s))
        ++s;
    const char* number = s;
    if (*number == '+' || *number == '-')
        ++number;
    // The decimal form only: digits, a point, digits, then an exponent with at least one digit.
    const char* p = number;
    while (isDigit(*p))
        ++p;
    bool digits = p != number;
    if (*p == '.') {
        const char* fraction = ++p;
        while (isDigit(*p))
            ++p;
        digits = digits || p != fraction;
    }
    if (!digits)
        return 0.0f;
    if (*p == 'e' || *p == 'E') {
        const char* e = p + 1;
        if (*e == '+' || *e == '-')
            ++e;
        if (isDigit(*e)) {
            while (isDigit(*e))
                ++e;
            p = e;
        }
    }
    const std::string decimal(s, p);
    const double d = std::strtod(decimal.c_str(), nullptr);
    if (std::fabs(d) >= 0x1.ffffffp127)
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(std::signbit(d) ? -1 : 1));
    return static_cast<float>(d);
}

bool sameFloat(float a, float b)
{
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8 || size > 8 + 400)
        return 0;
    std::uint64_t bits;
    std::memcpy(&bits, data, 8);
    const std::string text(reinterpret_cast<const char*>(data) + 8, size - 8);
    // A text control holds no zero character: the parsers see the text up to the first one.
    const std::string typed = text.substr(0, text.find('\0'));

    // Serial numbers: as the C library reads them, and every shown number reads back.
    FX_FUZZ_CHECK(parseSerialNumber(typed) == cSerialNumber(typed));
    FX_FUZZ_CHECK(parseSerialNumber(formatSerialNumber(bits)) == bits);

    // Floats: as the C library reads them; shown as printf's "%f" shows them.
    const float parsed = parseFloat(typed);
    const float expected = cFloat(typed);
    if (!sameFloat(parsed, expected)) {
        std::fprintf(stderr, "parseFloat(\"%s\") = %a, the C library gives %a\n", typed.c_str(), parsed, expected);
        FX_FUZZ_CHECK(false);
    }
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    char shown[400];
    std::snprintf(shown, sizeof shown, "%f", static_cast<double>(f));
    FX_FUZZ_CHECK(formatFloat(f) == shown);
    if (std::isfinite(f))
        FX_FUZZ_CHECK(std::fabs(parseFloat(formatFloat(f)) - f) <= 0.0000005f + std::fabs(f) * 1e-7f);

    // Text fields: at most 63 bytes are stored, zero-padded, and read back up to the first zero.
    TextField field;
    field.fill('\x77');
    const std::string_view ansi(text);
    if (ansi.size() <= maxTextBytes) {
        storeText(field, ansi);
        FX_FUZZ_CHECK(textOf(field) == ansi.substr(0, ansi.find('\0')));
        for (std::size_t i = ansi.size(); i < field.size(); ++i)
            FX_FUZZ_CHECK(field[i] == 0);
    } else {
        bool refused = false;
        try {
            storeText(field, ansi);
        } catch (const std::length_error&) {
            refused = true;
        }
        FX_FUZZ_CHECK(refused);
        FX_FUZZ_CHECK(std::all_of(field.begin(), field.end(), [](char c) { return c == '\x77'; }));
    }
    // A field from a file may have no zero at all.
    TextField fromFile;
    for (std::size_t i = 0; i < fromFile.size(); ++i)
        fromFile[i] = i < text.size() ? text[i] : '\x01';
    const std::string_view read = textOf(fromFile);
    FX_FUZZ_CHECK(read.size() <= fromFile.size() && read.find('\0') == std::string_view::npos);
    FX_FUZZ_CHECK(read.size() == fromFile.size() || fromFile[read.size()] == 0);

    // The data address from the indicator: truncated, saturated, NaN as 0.
    const std::uint32_t address = dataAddressOfIndicator(f);
    if (std::isnan(f) || f <= 0.0f)
        FX_FUZZ_CHECK(address == 0);
    else if (f >= 4294967296.0f)
        FX_FUZZ_CHECK(address == std::numeric_limits<std::uint32_t>::max());
    else
        FX_FUZZ_CHECK(address == static_cast<std::uint32_t>(std::trunc(static_cast<double>(f))));

    // List selections and stored indexes.
    const auto index = static_cast<std::int32_t>(bits >> 32);
    const int selection = selectionOfIndex(index, 3);
    FX_FUZZ_CHECK(selection == (index >= 0 && index < 3 ? index : -1));
    FX_FUZZ_CHECK(indexOfSelection(selection) == (selection >= 0 ? index : -1));
    const auto deviceAddress = static_cast<std::uint8_t>(bits);
    const int addressSelection = selectionOfDeviceAddress(deviceAddress);
    FX_FUZZ_CHECK(deviceAddressOfSelection(addressSelection) ==
                  (deviceAddress >= 1 && deviceAddress <= deviceAddressCount ? deviceAddress : 0));
    return 0;
}
