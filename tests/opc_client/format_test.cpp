/*
 * Checks how the client turns names, qualities, types, values and times into text, by calling the
 * formatting functions directly. No server is started: the VARIANTs and SAFEARRAYs are built by
 * hand, so the tests also decide who frees them. Text results are compared whole, which makes
 * spacing, case and escapes part of what is fixed here.
 */
#include "tools/opc_client/format.h"

#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fxl/os/win32/com/variant.h"

namespace {

using opcclient::qualityText;

TEST(ClientFormat, namesSortInTheOrderPeopleCountThem)
{
    // Strictly ascending, so each pair can be checked both ways. Digit runs count as numbers,
    // which puts S2 before S10. S1 comes before S01, whose number is the same, and the long run of
    // nines is greater than any 64-bit integer, so the order must not depend on the number fitting
    // one.
    const std::vector<std::wstring> sorted = {L"", L"A", L"S", L"S1", L"S01", L"S2", L"S9", L"S10", L"S10a", L"S10b",
                                              L"S11", L"S100", L"S99999999999999999999", L"Sa", L"T", L"a"};
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_FALSE(opcclient::naturalLess(sorted[i], sorted[i])) << testing::PrintToString(sorted[i]);
        for (std::size_t j = i + 1; j < sorted.size(); ++j) {
            EXPECT_TRUE(opcclient::naturalLess(sorted[i], sorted[j]))
                << testing::PrintToString(sorted[i]) << " " << testing::PrintToString(sorted[j]);
            EXPECT_FALSE(opcclient::naturalLess(sorted[j], sorted[i]))
                << testing::PrintToString(sorted[j]) << " " << testing::PrintToString(sorted[i]);
        }
    }
}

TEST(ClientFormat, qualitiesReadAsTheirQualitySubstatusAndLimit)
{
    // The two low bits are the limit, the next four the substatus and the two above them the
    // quality: 25 is 0x19, so bad (0), substatus 6 (comm failure) and limit 1 (low). 0x80 has a
    // quality pattern without a name and is shown as a number; 0xFC is good with the unnamed
    // substatus 15.
    const struct {
        WORD quality;
        const wchar_t* text;
    } cases[] = {
        {192, L"good"},
        {216, L"good: local override"},
        {64, L"uncertain"},
        {68, L"uncertain: last usable value"},
        {0, L"bad"},
        {24, L"bad: comm failure"},
        {25, L"bad: comm failure, limit low"},
        {195, L"good: limit constant"},
        {0x80, L"quality 0x80"},
        {0x3C | 0xC0, L"good: substatus unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qualityText(c.quality), c.text) << c.quality;
}

TEST(ClientFormat, typeNamesParseBackAndUnknownNamesAreRefused)
{
    for (VARTYPE t : {VT_I1, VT_I4, VT_R4, VT_R8, VT_BSTR, VT_BOOL, VT_DATE, VT_UI8})
        EXPECT_EQ(opcclient::parseType(opcclient::typeName(t)), t) << t;
    EXPECT_EQ(opcclient::parseType(L"r4"), VT_R4);
    EXPECT_EQ(opcclient::parseType(L"Bstr"), VT_BSTR);
    EXPECT_EQ(opcclient::parseType(L"5"), VT_R8);
    EXPECT_EQ(opcclient::typeName(VT_ARRAY | VT_R4), L"VT_ARRAY|VT_R4");
    EXPECT_EQ(opcclient::typeName(999), L"999");
    // 70000 does not fit in the 16 bits of a VARTYPE, and 4x starts with a number but does not end
    // with it.
    for (const wchar_t* bad : {L"", L"VT_NOPE", L"R9", L"70000", L"4x"})
        EXPECT_FALSE(opcclient::parseType(bad).has_value()) << testing::PrintToString(std::wstring(bad));
}

TEST(ClientFormat, valuesBecomeJsonThatAnyParserTakes)
{
    fxl::os::win32::com::Variant v;
    EXPECT_EQ(opcclient::valueJson(v), "null");
    v = 1.5f;
    EXPECT_EQ(opcclient::valueJson(v), "1.5");
    v = std::int32_t{-7};
    EXPECT_EQ(opcclient::valueJson(v), "-7");
    // JSON has no literal for NaN, so it goes out as a string.
    v = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(opcclient::valueJson(v), "\"NaN\"");
    v.clear();
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(opcclient::valueJson(v), "true");
    v.clear();
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(L"a\"b\\c\n\x01\x0442");
    EXPECT_EQ(opcclient::valueJson(v), "\"a\\\"b\\\\c\\n\\u0001\xD1\x82\"");
    EXPECT_EQ(opcclient::valueText(v), std::wstring(L"a\"b\\c\n\x01\x0442"));

    // The type and pointer are set by hand below, so the BSTR has to be freed first or it would be
    // lost.
    v.clear();
    SAFEARRAYBOUND bound{3, 0};
    v.vt = VT_ARRAY | VT_I4;
    v.parray = ::SafeArrayCreate(VT_I4, 1, &bound);
    for (LONG i = 0; i < 3; ++i) {
        LONG x = (i + 1) * 10;
        ::SafeArrayPutElement(v.parray, &i, &x);
    }
    EXPECT_EQ(opcclient::valueJson(v), "[10,20,30]");
    EXPECT_EQ(opcclient::valueText(v), std::wstring(L"[10, 20, 30]"));
}

// JSON allows no control character in a string: each of U+0000 to U+001F is escaped, tab, LF
// and CR by their short forms, and the first printable character is not.
TEST(ClientFormat, everyControlCharacterIsEscapedInJson)
{
    for (unsigned c = 0; c <= 0x20; ++c) {
        std::string expected;
        switch (c) {
        case '\t': expected = "\\t"; break;
        case '\n': expected = "\\n"; break;
        case '\r': expected = "\\r"; break;
        case 0x20: expected = " "; break;
        default: {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            expected = code;
        }
        }
        EXPECT_EQ(opcclient::jsonString(std::wstring(1, static_cast<wchar_t>(c))), "\"" + expected + "\"")
            << "U+" << std::hex << c;
    }
}

// A VARIANT whose type names another element type than its array holds has no value text:
// its elements are not copied by the type it claims.
TEST(ClientFormat, anArrayOfAnotherElementTypeThanItsVariantSaysIsRefused)
{
    struct Case {
        const char* what;
        VARTYPE held;
        VARTYPE claimed;
        const char* json;
    } const cases[] = {
        {"VARIANTs, said to be Longs", VT_VARIANT, VT_I4, "null"},
        {"texts, said to be Longs", VT_BSTR, VT_I4, "null"},
        {"Longs, said to be texts", VT_I4, VT_BSTR, "null"},
        {"64-bit integers, said to be Longs", VT_I8, VT_I4, "null"},
        {"VARIANTs, said so", VT_VARIANT, VT_VARIANT, "[7,7]"},
        {"Longs, said so", VT_I4, VT_I4, "[7,7]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SAFEARRAYBOUND bound{2, 0};
        SAFEARRAY* array = ::SafeArrayCreate(c.held, 1, &bound);
        ASSERT_NE(array, nullptr);
        for (LONG i = 0; i < 2; ++i) {
            fxl::os::win32::com::Variant element;
            element = std::int32_t{7};
            const VARTYPE as = c.held == VT_VARIANT ? VARTYPE{VT_I4} : c.held;
            ASSERT_EQ(::VariantChangeType(&element, &element, 0, as), S_OK);
            // SafeArrayPutElement wants the BSTR itself for a text and a pointer to the value
            // otherwise. The value members of a VARIANT share one address, so &llVal also points
            // at a 32-bit value.
            void* data = c.held == VT_VARIANT ? static_cast<void*>(&element)
                         : c.held == VT_BSTR   ? static_cast<void*>(element.bstrVal)
                                               : static_cast<void*>(&element.llVal);
            ASSERT_EQ(::SafeArrayPutElement(array, &i, data), S_OK);
        }
        // A plain VARIANT that only borrows the array: it is not cleared, and SafeArrayDestroy
        // frees the elements by the type the array really holds.
        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_ARRAY | c.claimed;
        v.parray = array;
        EXPECT_EQ(opcclient::valueJson(v), c.json);
        EXPECT_EQ(opcclient::valueText(v).has_value(), std::string(c.json) != "null");
        ::SafeArrayDestroy(array);
    }
}

TEST(ClientFormat, numbersAreWrittenTheSameUnderEveryUserLocale)
{
    // German has a decimal comma, so a conversion that followed the thread's locale would give
    // 2,25. The old locale is put back for the tests that run later on this thread.
    const LCID before = ::GetThreadLocale();
    ::SetThreadLocale(MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT));
    fxl::os::win32::com::Variant v;
    v = 2.25f;
    EXPECT_EQ(opcclient::valueText(v), std::wstring(L"2.25"));
    EXPECT_EQ(opcclient::valueJson(v), "2.25");
    ::SetThreadLocale(before);
}

TEST(ClientFormat, timesAreLocalIso8601WithTheirOffset)
{
    // TZ=UTC for this test executable: the offset is +00:00.
    SYSTEMTIME st{2026, 12, 1, 21, 4, 5, 6, 123};
    FILETIME f{};
    ASSERT_TRUE(::SystemTimeToFileTime(&st, &f));
    // The third field of a SYSTEMTIME is the day of the week, which the conversion ignores; the 21
    // after it is the day of the month.
    EXPECT_EQ(opcclient::isoLocalTime(f), L"2026-12-21T04:05:06.123+00:00");
    // A zero FILETIME stands for no time stamp and gives empty text, not a date in 1601.
    EXPECT_EQ(opcclient::isoLocalTime(FILETIME{}), L"");
}

} // namespace
