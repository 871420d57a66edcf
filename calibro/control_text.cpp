/*
 * Carries the record's fields to and from the wide texts of the controls: showing widens what the
 * record's formatter gives, while taking and checking narrow the text first, so that a check and
 * its parser see the same ANSI bytes.
 */
#include "calibro/control_text.h"

#include "calibro/ansi_text.h"

namespace calibro {

namespace {

std::wstring widenAscii(const std::string& s)
{
    // Copying char by char is right for ASCII alone, which is what the number formatters give.
    return std::wstring(s.begin(), s.end());
}

} // namespace

std::wstring showSerialNumber(std::uint64_t value)
{
    return widenAscii(formatSerialNumber(value));
}

std::uint64_t takeSerialNumber(std::wstring_view text)
{
    return parseSerialNumber(toAnsi(text));
}

std::wstring showFloat(float value)
{
    return widenAscii(formatFloat(value));
}

float takeFloat(std::wstring_view text)
{
    return parseFloat(toAnsi(text));
}

bool holdsSerialNumberText(std::wstring_view text)
{
    return holdsSerialNumber(toAnsi(text));
}

bool holdsFloatText(std::wstring_view text)
{
    return holdsFloat(toAnsi(text));
}

std::wstring showText(const TextField& field)
{
    return fromAnsi(textOf(field));
}

void takeText(TextField& field, std::wstring_view text)
{
    // storeText throws above maxTextBytes, so the limit goes to toAnsi.
    storeText(field, toAnsi(text, maxTextBytes));
}

} // namespace calibro
