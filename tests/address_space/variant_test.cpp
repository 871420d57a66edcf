/*
 * Assigns, copies, moves, detaches and clears Variant objects and reads the inherited VARIANT
 * members directly to see which type and value result. Most tests start from a value already held,
 * often a string, so an assignment has to release that value before it stores the new one. The
 * FILETIME tests cover successful conversions first, then two inputs that fail at different stages
 * and so give different exception texts.
 */
#include "fxl/os/win32/com/variant.h"
#include "fxl/os/win32/system_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using fxl::os::win32::com::Variant;

constexpr std::uint64_t ticksOf2000 = 125911584000000000ull; // 2000-01-01 00:00:00 UTC

FILETIME fileTime(std::uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// Sets the tag and the pointer by hand, so the returned Variant owns the new BSTR and must release
// it when cleared or destroyed.
Variant text(const wchar_t* s)
{
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
}

TEST(Variant, numericAssignmentsReplaceWhateverWasHeld)
{
    Variant v = text(L"old");
    v = std::int16_t{-2};
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, -2);
    v = std::int32_t{-70000};
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, -70000);
    v = 2.5f;
    EXPECT_EQ(v.vt, VT_R4);
    EXPECT_EQ(v.fltVal, 2.5f);
}

TEST(Variant, copiesAreDeepAndAMissingSourceCopiesNothing)
{
    Variant a = text(L"abc");
    Variant b;
    ASSERT_EQ(b.copyFrom(&a), S_OK);
    ASSERT_EQ(b.vt, VT_BSTR);
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_STREQ(b.bstrVal, L"abc");
    EXPECT_EQ(b.copyFrom(nullptr), S_OK);
    EXPECT_STREQ(b.bstrVal, L"abc");
    // Self-copy is a case of its own: clearing the target first would free the string that is
    // about to be copied.
    EXPECT_EQ(b.copyFrom(&b), S_OK);
    EXPECT_STREQ(b.bstrVal, L"abc");

    Variant c(b);
    EXPECT_STREQ(c.bstrVal, L"abc");
    Variant d(std::move(c));
    EXPECT_EQ(c.vt, VT_EMPTY);
    EXPECT_STREQ(d.bstrVal, L"abc");
    c = d;
    EXPECT_STREQ(c.bstrVal, L"abc");
    EXPECT_NE(c.bstrVal, d.bstrVal);

    // A plain VARIANT has no destructor, so once detach hands the string over, the closing
    // VariantClear has to free it.
    VARIANT out;
    VariantInit(&out);
    d.detach(&out);
    EXPECT_EQ(d.vt, VT_EMPTY);
    EXPECT_STREQ(out.bstrVal, L"abc");
    VariantClear(&out);
}

TEST(Variant, clearZeroesEveryByte)
{
    Variant v = text(L"gone");
    // VariantClear need only reset the type tag, so a nonzero reserved word shows whether clear
    // wipes the rest too.
    v.wReserved1 = 7;
    v.clear();
    VARIANT zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(static_cast<VARIANT*>(&v), &zero, sizeof zero), 0);
}

TEST(Variant, aFileTimeBecomesAnAutomationDate)
{
    struct Case {
        std::uint64_t ticks;
        double date;
    };
    // Ticks are 100 ns, so 12 * 3600 * 10,000,000 of them are half a day and move the date from
    // 36526.0 to 36526.5.
    const Case cases[] = {
        {ticksOf2000, 36526.0},
        {ticksOf2000 + 12ull * 3600 * 10'000'000, 36526.5},
        {ticksOf2000 + 500 * 10'000, 36526.0}, // milliseconds are dropped
        {ticksOf2000 - 24ull * 3600 * 10'000'000, 36525.0},
    };
    for (const Case& c : cases) {
        Variant v = text(L"replaced");
        v = fileTime(c.ticks);
        EXPECT_EQ(v.vt, VT_DATE);
        EXPECT_DOUBLE_EQ(v.date, c.date) << c.ticks;
    }
}

TEST(Variant, aFileTimeThatCannotBeSplitRaisesWithTheSystemText)
{
    Variant v;
    v = std::int32_t{1};
    try {
        // With the top bit set, FileTimeToSystemTime rejects the value with
        // ERROR_INVALID_PARAMETER.
        v = fileTime(0x8000000000000000ull);
        FAIL();
    } catch (const fxl::Exception& e) {
        EXPECT_EQ(e.functionName(), L"fxl::os::win32::com::Variant::operator =");
        EXPECT_EQ(e.description(), fxl::os::win32::getSystemMessage(0, ERROR_INVALID_PARAMETER));
        EXPECT_NE(e.description(), L"Unknown description");
    }
    EXPECT_EQ(v.vt, VT_EMPTY); // cleared first
}

TEST(Variant, aTimeWithoutDateFormRaisesWithTheDefaultText)
{
    // 10000-01-01: a valid FILETIME, beyond the last VT_DATE day.
    constexpr std::uint64_t year10000 = 2650467744000000000ull;
    Variant v;
    try {
        v = fileTime(year10000);
        FAIL();
    } catch (const fxl::Exception& e) {
        EXPECT_EQ(e.functionName(), L"fxl::os::win32::com::Variant::operator =");
        EXPECT_EQ(e.description(), L"Unknown description");
    }
}

} // namespace
