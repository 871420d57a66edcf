#include "fxl/opc/names/match_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fxl::opc::matchPattern;

struct Case {
    const wchar_t* name;
    const wchar_t* pattern;
    bool caseSensitive;
    bool passes;
};

const Case cases[] = {
    // literal, and the whole name against the whole pattern
    {L"Temp", L"Temp", true, true},
    {L"Temp", L"Tem", true, false},
    {L"Tem", L"Temp", true, false},
    {L"Temperature", L"Temp", true, false},
    // empty pattern and empty name
    {L"anything", L"", true, true},
    {L"", L"", true, true},
    {L"", L"*", true, false},
    {L"", L"a", true, false},
    // *
    {L"Tree", L"T*e", true, true},
    {L"Te", L"T*e", true, true},
    {L"Tea", L"T*e", true, false},
    {L"abcabcabd", L"*abd", true, true},
    {L"abcabcabc", L"*abd", true, false},
    {L"x", L"***", true, true},
    {L"a.b.c", L"a*c", true, true},
    // ?
    {L"Pump1", L"Pump?", true, true},
    {L"Pump", L"Pump?", true, false},
    {L"Pump12", L"Pump?", true, false},
    // #
    {L"Temp1", L"Temp#", true, true},
    {L"Temp7", L"Temp#", true, true},
    {L"Temp10", L"Temp#", true, false},
    {L"TempX", L"Temp#", true, false},
    {L"temp1", L"Temp#", true, false},
    // lists and ranges
    {L"Ab", L"[A-C]b", true, true},
    {L"Cb", L"[A-C]b", true, true},
    {L"Db", L"[A-C]b", true, false},
    {L"x", L"[xyz]", true, true},
    {L"w", L"[xyz]", true, false},
    {L"5", L"[0-4a-f]", true, false},
    {L"e", L"[0-4a-f]", true, true},
    {L"-", L"[a-]", true, true},
    {L"*", L"[*]", true, true},
    {L"a", L"[*]", true, false},
    {L"z", L"[z-a]", true, false},
    // negated lists
    {L"Delta", L"[!A-C]*", true, true},
    {L"Alpha", L"[!A-C]*", true, false},
    {L"Bravo", L"[!A-C]*", true, false},
    {L"alpha", L"[!A-C]*", true, true},
    // an empty list takes nothing, an empty negated list any one character
    {L"a", L"[]a", true, false},
    {L"!", L"[!]", true, true},
    // a bracket without its end stands for itself
    {L"[ab", L"[ab", true, true},
    {L"[x", L"[*", true, true},
    {L"a", L"[ab", true, false},
    // a name equal to the pattern passes whatever the pattern holds
    {L"[a]", L"[a]", true, true},
    // case
    {L"TEMP1", L"temp#", true, false},
    {L"TEMP1", L"temp#", false, true},
    {L"Tree", L"t*E", false, true},
    {L"b", L"[A-C]", false, true},
    {L"[A]", L"[a]", false, true},
};

TEST(MatchPattern, table)
{
    for (const Case& c : cases)
        EXPECT_EQ(matchPattern(c.name, c.pattern, c.caseSensitive), c.passes)
            << testing::PrintToString(std::wstring(c.name)) << " against "
            << testing::PrintToString(std::wstring(c.pattern)) << (c.caseSensitive ? "" : " (any case)");
}

TEST(MatchPattern, longRunsOfStarsStayFast)
{
    // Backtracking over every split would take ages here.
    const std::wstring name(2000, L'a');
    const std::wstring pattern = std::wstring(40, L'*') + L"a*a*a*a*a*a*a*a*a*a*b";
    EXPECT_FALSE(matchPattern(name, pattern, true));
    EXPECT_TRUE(matchPattern(name + L"b", pattern, true));
}

} // namespace
