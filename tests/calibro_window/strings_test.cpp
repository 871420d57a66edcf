// The shipped English dictionary against this program's string table (linked in from calibro.rc).
#include "korvex/dictionary_text.h"
#include "resources/calibro_resource.h"
#include "tests/support/process.h"
#include "ui/strings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// UTF-8 needs at least as many bytes as UTF-16 needs units, so the byte count is room enough: a
// Cyrillic letter takes two bytes and one unit. Invalid UTF-8 gives an empty text.
std::wstring readUtf8(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::wstring text(bytes.size(), L'\0');
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                        text.data(), static_cast<int>(text.size()));
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

TEST(CalibroStrings, theEnglishDictionaryTranslatesEveryStringOfTheTable)
{
    const auto folder = std::filesystem::path(fxtest::windowsPath(FX_CALIBRO_EXE)).parent_path();
    const auto dictionary = korvex::DictionaryText::parse(readUtf8(folder / L"ru-RU.en.kdict"));
    ASSERT_FALSE(dictionary.empty());
    // Walks the ids as one unbroken range, so a number without a string between the two ends stops
    // the test.
    for (UINT id = IDS_CAPTION; id <= IDS_HELP_NOT_STARTED; ++id) {
        const auto text = ui::loadString(id);
        ASSERT_TRUE(text) << "string " << id;
        // The string from the table is itself the key. A missing or empty translation is reported
        // and the loop goes on to the next id.
        const auto english = dictionary.find(*text, L"calibro.exe");
        EXPECT_TRUE(english && !english->empty()) << "string " << id << " " << ::testing::PrintToString(*text);
    }
}

} // namespace
