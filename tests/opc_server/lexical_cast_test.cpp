/*
 * Checks conversions between text, GUIDs and numbers: well-formed input must come back unchanged,
 * and malformed input must raise fxl::Exception instead of giving a default value.
 */
#include "fxl/lexical_cast.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr GUID sample = {0x503B2915, 0xEEAE, 0x4830, {0xAC, 0x1B, 0x52, 0x06, 0x11, 0x7E, 0x24, 0x40}};

TEST(LexicalCast, guidTextRoundTripsInUpperCaseBraces)
{
    EXPECT_EQ(fxl::lexicalCast<std::wstring>(sample), L"{503B2915-EEAE-4830-AC1B-5206117E2440}");
    // Reading accepts lower-case digits, though writing gives upper case.
    EXPECT_TRUE(IsEqualGUID(fxl::lexicalCast<GUID>(std::wstring(L"{503b2915-eeae-4830-ac1b-5206117e2440}")), sample));
    EXPECT_TRUE(IsEqualGUID(fxl::lexicalCast<GUID>(fxl::lexicalCast<std::wstring>(sample)), sample));
    // A wide literal works directly as the source, without a std::wstring around it.
    EXPECT_TRUE(IsEqualGUID(fxl::lexicalCast<GUID>(L"{00000000-0000-0000-C000-000000000046}"), IID_IUnknown));
}

TEST(LexicalCast, malformedGuidTextRaises)
{
    // In order: nothing, no braces, a digit short, a digit too many, a letter that is not
    // hexadecimal, a space for a hyphen, and a ProgID, which is not looked up.
    const wchar_t* texts[] = {
        L"",
        L"503B2915-EEAE-4830-AC1B-5206117E2440",
        L"{503B2915-EEAE-4830-AC1B-5206117E244}",
        L"{503B2915-EEAE-4830-AC1B-5206117E24400}",
        L"{503B2915-EEAE-4830-AC1B-5206117E244G}",
        L"{503B2915 EEAE-4830-AC1B-5206117E2440}",
        L"Korvex.OPC.1",
    };
    for (const wchar_t* text : texts) {
        try {
            (void)fxl::lexicalCast<GUID>(std::wstring(text));
            // Without this line a conversion that raised nothing would pass unnoticed.
            ADD_FAILURE() << "no exception for " << testing::PrintToString(std::wstring(text));
        } catch (const fxl::Exception& e) {
            EXPECT_EQ(e.description(), L"Can`t convert string to GUID");
            EXPECT_EQ(e.functionName(), L"fxl::lexicalCast");
        }
    }
}

TEST(LexicalCast, numbersBecomeTheirFirstStreamToken)
{
    EXPECT_EQ(fxl::lexicalCast<std::wstring>(1.0), L"1");
    EXPECT_EQ(fxl::lexicalCast<std::wstring>(2.5), L"2.5");
    EXPECT_EQ(fxl::lexicalCast<int>(std::wstring(L"42")), 42);
    EXPECT_THROW((void)fxl::lexicalCast<int>(std::wstring(L"x")), fxl::Exception);
}

} // namespace
