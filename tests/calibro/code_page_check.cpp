// Run with the ANSI code page that CALIBRO_TEST_CODE_PAGE names (set by the test's locale).
#include "calibro/control_text.h"
#include "calibro/device_file.h"

#include "file_fixture.h"
#include "text_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// An unset variable and text without leading digits both give 0, which matches no row of the
// table, so expected() then returns null.
unsigned expectedCodePage()
{
    const char* value = std::getenv("CALIBRO_TEST_CODE_PAGE");
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 0;
}

// What a text comes to in one code page. In 932 a Cyrillic letter takes two bytes, so the
// 18-character name needs 15 * 2 + 3 = 33 bytes, the numero sign being double-byte too.
struct Expected {
    unsigned codePage;
    std::size_t nameBytes;    // "Датчик давления №1"
    std::size_t cutBytes;     // 70 times "Ж", cut
    std::size_t cutCharacters;
};

// The result points into a static table and stays valid after the call; null means that no row
// fits the environment.
const Expected* expected()
{
    static const Expected table[] = {
        {1251, 18, 63, 63},
        {932, 33, 62, 31},
    };
    for (const auto& e : table)
        if (e.codePage == expectedCodePage())
            return &e;
    return nullptr;
}

class CodePage : public TempFolder {
protected:
    // A fatal failure here keeps the test body from running, so the tests can dereference
    // expected() without checking it. The null check must precede the GetACP comparison for the
    // same reason.
    void SetUp() override
    {
        TempFolder::SetUp();
        ASSERT_NE(expected(), nullptr) << "CALIBRO_TEST_CODE_PAGE names no known code page";
        ASSERT_EQ(::GetACP(), expected()->codePage) << "the test's locale did not set the code page";
    }
};

TEST_F(CodePage, cyrillicTextsSurviveSaveAndLoad)
{
    const std::wstring name = L"Датчик давления №1";
    calibro::DeviceRecord r;
    r.setDefaults();
    calibro::takeText(r.device.deviceName, name);
    calibro::takeText(r.channel.measure, L"кПа");
    calibro::takeText(r.channel.channelName, L"Вход насоса");
    EXPECT_EQ(calibro::textOf(r.device.deviceName).size(), expected()->nameBytes);

    const std::wstring file = path(L"cyrillic.cfg");
    calibro::saveDeviceRecord(r, file);
    calibro::DeviceRecord back;
    // Loading into a record that holds defaults means that the texts compared below can have come
    // from the file alone.
    back.setDefaults();
    calibro::loadDeviceRecord(back, file);
    EXPECT_EQ(calibro::showText(back.device.deviceName), name);
    EXPECT_EQ(calibro::showText(back.channel.measure), L"кПа");
    EXPECT_EQ(calibro::showText(back.channel.channelName), L"Вход насоса");
}

// At most 63 bytes of text fit. Code page 1251 keeps 63 letters, while 932 keeps 31 in 62 bytes,
// because byte 63 would be a lead byte without its trail byte. The rest of the field must be zero.
TEST_F(CodePage, aLongNameIsCutAfterItsLastWholeCharacterAndStaysValidText)
{
    const std::wstring name = repeat(L"Ж", 70);
    calibro::DeviceRecord r;
    r.setDefaults();
    calibro::takeText(r.device.deviceName, name);

    const std::wstring file = path(L"long.cfg");
    calibro::saveDeviceRecord(r, file);
    calibro::DeviceRecord back;
    back.setDefaults();
    calibro::loadDeviceRecord(back, file);

    const std::string_view stored = calibro::textOf(back.device.deviceName);
    EXPECT_EQ(stored.size(), expected()->cutBytes);
    EXPECT_TRUE(strictlyDecodes(stored));
    EXPECT_EQ(calibro::showText(back.device.deviceName), name.substr(0, expected()->cutCharacters));
    for (std::size_t i = stored.size(); i < back.device.deviceName.size(); ++i)
        EXPECT_EQ(back.device.deviceName[i], 0);
}

TEST_F(CodePage, numbersAreReadTheSameWhateverTheCodePage)
{
    EXPECT_EQ(calibro::takeFloat(L"2.5"), 2.5f);
    // Parsing stops at the comma, even where the user's locale writes decimals with one.
    EXPECT_EQ(calibro::takeFloat(L"2,5"), 2.0f);
    EXPECT_EQ(calibro::showFloat(2.5f), L"2.500000");
    EXPECT_EQ(calibro::takeSerialNumber(L" 123"), 123u);
}

} // namespace
