/*
 * Converts between UTF-16 and ANSI bytes with the code page passed in, so those results do not
 * depend on the machine's setting, then checks the functions that turn window texts into record
 * fields and back. The conversion tests settle where a text is cut and what replaces a missing
 * character. The field tests then check number parsing and the zero filling of fixed-size text
 * fields.
 */
#include "calibro/ansi_text.h"
#include "calibro/control_text.h"

#include "text_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <limits>

namespace {

// The limit counts bytes, but the cut falls between characters. With UTF-8, "A" and 20 euro signs
// take 1 + 20 * 3 = 61 bytes, and a further sign would need 64. An emoji takes four bytes and two
// UTF-16 units, so 15 of them give 60 bytes and 30 units.
TEST(AnsiText, aCutKeepsWholeCharactersOfEveryCodePage)
{
    const struct {
        UINT codePage;
        std::wstring text;
        std::size_t bytes;      // after the cut at 63
        std::size_t characters; // UTF-16 units kept
    } cases[] = {
        {1252, std::wstring(70, L'a'), 63, 63},
        {1251, repeat(L"Ж", 70), 63, 63},
        {1251, L"Датчик", 6, 6},
        {932, repeat(L"Ж", 40), 62, 31},
        {932, L"A" + repeat(L"Ж", 40), 63, 32},
        {932, L"AB" + repeat(L"日本", 40), 62, 32},
        {936, repeat(L"中", 40), 62, 31},
        {65001, repeat(L"€", 30), 63, 21},
        {65001, L"A" + repeat(L"€", 30), 61, 21},
        {65001, repeat(L"\U0001F600", 16), 60, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code page " << c.codePage << ", " << c.text.size() << " units");
        const std::string cut = calibro::toAnsi(c.text, 63, c.codePage);
        EXPECT_EQ(cut.size(), c.bytes);
        EXPECT_TRUE(strictlyDecodes(cut, c.codePage));
        EXPECT_EQ(calibro::fromAnsi(cut, c.codePage), c.text.substr(0, c.characters));
    }
}

TEST(AnsiText, convertsBothWaysAndReplacesWhatTheCodePageLacks)
{
    EXPECT_EQ(calibro::toAnsi(L"Привет", std::numeric_limits<std::size_t>::max(), 1251),
              "\xCF\xF0\xE8\xE2\xE5\xF2");
    EXPECT_EQ(calibro::fromAnsi("\xCF\xF0\xE8\xE2\xE5\xF2", 1251), L"Привет");
    // The Chinese character does not exist in 1252 and becomes one question mark; its neighbours
    // are unaffected.
    EXPECT_EQ(calibro::toAnsi(L"a\u4E2Db", 63, 1252), "a?b");
    EXPECT_EQ(calibro::toAnsi(L"", 63, 1252), "");
    EXPECT_EQ(calibro::toAnsi(L"abc", 0, 1252), "");
    EXPECT_EQ(calibro::fromAnsi("", 1252), L"");
}

TEST(ControlText, fieldsAreTakenFromTheirTextsAsTheWindowNeeds)
{
    EXPECT_EQ(calibro::takeSerialNumber(L"12abc"), 12u);
    // A minus sign is accepted and the value wraps modulo 2^64, so -1 becomes the largest serial
    // number.
    EXPECT_EQ(calibro::takeSerialNumber(L"-1"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(calibro::showSerialNumber(std::numeric_limits<std::uint64_t>::max()), L"18446744073709551615");
    EXPECT_EQ(calibro::takeSerialNumber(calibro::showSerialNumber(std::numeric_limits<std::uint64_t>::max())),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(calibro::takeFloat(L"2,5"), 2.0f);
    EXPECT_EQ(calibro::takeFloat(L"1e3"), 1000.0f);
    EXPECT_EQ(calibro::showFloat(0.001f), L"0.001000");
    EXPECT_EQ(calibro::takeFloat(calibro::showFloat(0.001f)), 0.001f);

    calibro::TextField name;
    const std::wstring seventy = L"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*";
    ASSERT_EQ(seventy.size(), 70u);
    calibro::takeText(name, seventy);
    // Narrowing by iterator works because the characters are all ASCII.
    EXPECT_EQ(std::string(name.data(), 63), std::string(seventy.begin(), seventy.begin() + 63));
    EXPECT_EQ(name[63], 0);
    EXPECT_EQ(calibro::showText(name), seventy.substr(0, 63));

    calibro::takeText(name, L"");
    EXPECT_EQ(calibro::showText(name), L"");
    // The whole field is compared, so an empty text must also erase the 63 characters left by the
    // previous call.
    EXPECT_EQ(name, calibro::TextField{});
}

} // namespace
