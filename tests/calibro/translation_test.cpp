/*
 * Checks the translation of interface texts from the dictionary file to the calls a program makes.
 * The first tests parse dictionary text in memory and restore spacing. The fixture then writes a
 * real file beside the test program, and the last tests select a source and a destination language
 * and ask for translations. The chosen languages and the last result are kept between calls, so
 * the order of calls matters and each test has to put the languages back.
 */
#include "calibro/translation.h"
#include "korvex/dictionary_text.h"
#include "korvex/korvex_dictionary.h"
#include "korvex/program_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

TEST(DictionaryText, findsTheEntryOfTheContextBeforeTheOneForEveryContext)
{
    // Entries before the first bracketed line hold for every program, those after it for the named
    // one. The sample mixes line endings and starts with a byte order mark, which must not become
    // part of the first line.
    const auto dictionary = korvex::DictionaryText::parse(
        L"\xFEFF# comment\r\n"
        L"\r\n"
        L"Файл\tFile (any program)\r\n"
        L"Выход\tQuit\n"
        L"no tab on this line\n"
        L"[Calibro.EXE]\n"
        L"Файл\tFile\n"
        L"  Отступ\tIndented source stays as written\n"
        L"Две\\tстроки\tTwo\\nlines\\\\\n"
        L"Выход\tExit\n"
        L"Выход\tExit, the later one\n");
    // The context is compared without regard to case, the source text exactly, leading blanks
    // included. Of two entries for one source in the same section the later one counts.
    const struct {
        const wchar_t* source;
        const wchar_t* context;
        std::optional<std::wstring> expected;
    } cases[] = {
        {L"Файл", L"calibro.exe", L"File"},
        {L"Файл", L"ferrox.exe", L"File (any program)"},
        {L"Выход", L"CALIBRO.exe", L"Exit, the later one"},
        {L"Выход", L"", L"Quit"},
        {L"Две\tстроки", L"calibro.exe", L"Two\nlines\\"},
        {L"  Отступ", L"calibro.exe", L"Indented source stays as written"},
        {L"Отступ", L"calibro.exe", std::nullopt},
        {L"no tab on this line", L"calibro.exe", std::nullopt},
        {L"файл", L"calibro.exe", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dictionary.find(c.source, c.context), c.expected) << ::testing::PrintToString(std::wstring(c.source));
}

// The blanks before and after the source are put around the translation. A source of blanks alone
// gives them once, in front.
TEST(Translation, keepsTheSourcesSpacingAroundTheTranslation)
{
    EXPECT_EQ(calibro::keepSpacing(L"  Файл\t", L"File"), L"  File\t");
    EXPECT_EQ(calibro::keepSpacing(L"Файл", L"File"), L"File");
    EXPECT_EQ(calibro::keepSpacing(L"   ", L"File"), L"   File");
    EXPECT_EQ(calibro::keepSpacing(L"", L"File"), L"File");
}

// A dictionary beside this test program, for two invented locales.
class Dictionary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name joins the full source language, tst-SRC, with the bare language of the
        // destination, tst.
        file_ = std::filesystem::path(korvex::programFolder()) / L"tst-SRC.tst.kdict";
        std::ofstream out(file_, std::ios::binary);
        // The file is UTF-8, so the Russian word is written as bytes. The context is plain ASCII
        // and can be narrowed character by character.
        out << "[" << std::string(calibroContext.begin(), calibroContext.end()) << "]\n"
            << "\xD0\x9E\xD1\x82\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82\xD1\x8C\tOpen\n"; // "Открыть"
    }
    void TearDown() override
    {
        // Clears the languages so that the next test does not start with this dictionary selected.
        kdSetLanguageSrc(L"");
        kdSetLanguageDst(L"");
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }

    static constexpr std::wstring_view calibroContext = L"calibro.exe";
    std::filesystem::path file_;
};

TEST_F(Dictionary, aTranslationIsAskedForItsLengthThenFetched)
{
    ASSERT_EQ(kdSetLanguageSrc(L"tst-SRC"), kdOk);
    // The destination's own file is missing; the one of its language is taken.
    ASSERT_EQ(kdSetLanguageDst(L"tst-DST"), kdOk);
    std::uint32_t size = 0;
    // With no buffer the call reports the length needed. The blank and line break around the
    // source do not hinder the match and are not counted: "Open" takes 4 characters and a
    // terminating zero, hence 5.
    ASSERT_EQ(kdTranslate(L" Открыть\n", L"calibro.exe", nullptr, &size), kdMoreData);
    EXPECT_EQ(size, 5u);
    wchar_t small[4] = {};
    // A buffer one character too small is refused, and the result stays available for the next
    // try.
    EXPECT_EQ(kdGetResultTranslate(small, 4), kdMoreData);
    wchar_t buffer[5] = {};
    ASSERT_EQ(kdGetResultTranslate(buffer, size), kdOk);
    EXPECT_STREQ(buffer, L"Open");

    wchar_t direct[16] = {};
    // Here the size goes in as the buffer's capacity, so one call is enough.
    size = 16;
    EXPECT_EQ(kdTranslate(L"Открыть", L"calibro.exe", direct, &size), kdOk);
    EXPECT_STREQ(direct, L"Open");
    EXPECT_EQ(kdTranslate(L"Открыть", L"ferrox.exe", nullptr, &size), kdNotFound);
    EXPECT_EQ(kdTranslate(L"Закрыть", L"calibro.exe", nullptr, &size), kdNotFound);
    EXPECT_EQ(kdTranslate(nullptr, L"calibro.exe", nullptr, &size), kdInvalidArgument);
}

TEST_F(Dictionary, theSameLanguageOrANameThatLeavesTheFolderTranslatesNothing)
{
    // The first two destinations equal the source, once in different case. The other two contain
    // path parts, and the first of those would lead to a dictionary name if it were used as a
    // path.
    for (const wchar_t* destination : {L"tst-SRC", L"TST-src", L"..\\tst-SRC.tst", L"tst/../tst"}) {
        kdSetLanguageSrc(L"tst-SRC");
        kdSetLanguageDst(destination);
        std::uint32_t size = 0;
        EXPECT_EQ(kdTranslate(L"Открыть", L"calibro.exe", nullptr, &size), kdNotFound)
            << ::testing::PrintToString(std::wstring(destination));
    }
}

} // namespace
