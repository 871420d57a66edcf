/*
 * Checks the property table and the rule for requestable data types. The first two tests compare
 * types and texts by property id and probe the ids around the gaps. The other two deal with
 * isValidType: a written list fixes the answers, and a run over all 16-bit type values sets them
 * against VariantChangeType, so that no scalar type is accepted that a value cannot be converted
 * to.
 */
#include "fxl/opc/address_space/properties.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fxl::opc::address_space::getPropertyDescription;
using fxl::opc::address_space::getPropertyType;
using fxl::opc::address_space::isValidType;

struct Row {
    DWORD id;
    VARTYPE type;
    const wchar_t* description;
};

TEST(PropertyTable, everyStandardIdHasItsTypeAndDescription)
{
    // Types are plain VARTYPE numbers: 8200 is 8192 + 8, VT_ARRAY | VT_BSTR, an array of strings.
    const Row rows[] = {
        {1, 2, L"Item Canonical Data Type"}, {2, 12, L"Item Value"}, {3, 2, L"Item Quality"},
        {4, 7, L"Item Timestamp"}, {5, 3, L"Item Access Rights"}, {6, 4, L"Server Scan Rate"},
        {7, 3, L"Item EU Type"}, {8, 8200, L"Item EU Info"}, {100, 8, L"EU Units"},
        {101, 8, L"Item Description"}, {102, 5, L"High EU"}, {103, 5, L"Low EU"},
        {104, 5, L"High Instrument Range"}, {105, 5, L"Low Instrument Range"},
        {106, 8, L"Contact Close Label"}, {107, 8, L"Contact Open Label"}, {108, 3, L"Item Timezone"},
        {300, 8, L"Condition Status"}, {301, 8, L"Alarm Quick Help"}, {302, 8200, L"Alarm Area List"},
        {303, 8, L"Primary Alarm Area"}, {304, 8, L"Condition Logic"}, {305, 8, L"Limit Exceeded"},
        {306, 5, L"Deadband"}, {307, 5, L"HiHi Limit"}, {308, 5, L"Hi Limit"}, {309, 5, L"Lo Limit"},
        {310, 5, L"LoLo Limit"}, {311, 5, L"Rate of Change Limit"}, {312, 5, L"Deviation Limit"},
        {313, 8, L"Sound File"}, {600, 8, L"Type System ID"}, {601, 8, L"Dictionary ID"},
        {602, 8, L"Type ID"}, {603, 12, L"Dictionary"}, {604, 12, L"Type Description"},
        {605, 8, L"Consistency Window"}, {606, 8, L"Write Behavior"}, {607, 8, L"Unconverted Item ID"},
        {608, 8, L"Unfiltered Item ID"}, {609, 8, L"Data Filter Value"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(getPropertyType(r.id), r.type) << r.id;
        // Fatal, because the next check builds a string from the pointer, which must not be null.
        ASSERT_NE(getPropertyDescription(r.id), nullptr) << r.id;
        EXPECT_EQ(std::wstring(getPropertyDescription(r.id)), r.description) << r.id;
    }
}

TEST(PropertyTable, idsOutsideTheTableHaveNoTextAndNoType)
{
    // Neighbours of the four id ranges: 0 and 9 around 1 to 8, 99 and 109 around 100 to 108, 299
    // and 314 around 300 to 313, 599 and 610 around 600 to 609, and the largest DWORD.
    for (DWORD id : {0u, 9u, 99u, 109u, 299u, 314u, 599u, 610u, 0xFFFFFFFFu}) {
        EXPECT_EQ(getPropertyDescription(id), nullptr) << id;
        EXPECT_EQ(getPropertyType(id), VT_EMPTY) << id;
    }
}

TEST(RequestableTypes, theLowBitsMustNameAValueTypeWithNoFlagButVtArray)
{
    struct Case {
        unsigned type;
        bool valid;
    };
    // The low twelve bits hold the base type and the four above them are flags. VT_ARRAY changes
    // nothing about whether the base type is accepted; any other flag makes the type invalid.
    const Case cases[] = {
        {VT_EMPTY, true}, {VT_I2, true}, {VT_I4, true}, {VT_R4, true}, {VT_R8, true}, {VT_CY, true},
        {VT_DATE, true}, {VT_BSTR, true}, {VT_BOOL, true}, {VT_VARIANT, true}, {VT_I1, true},
        {VT_UI1, true}, {VT_UI2, true}, {VT_UI4, true}, {VT_I8, true}, {VT_UI8, true},
        {VT_NULL, false}, {VT_DISPATCH, false}, {VT_ERROR, false}, {VT_UNKNOWN, false},
        {VT_DECIMAL, false}, {15, false}, {VT_INT, false}, {VT_UINT, false}, {VT_RECORD, false},
        {0x0FFF, false},
        {8195, true},                        // VT_ARRAY | VT_I4
        {VT_ARRAY | VT_BSTR, true}, {VT_ARRAY | VT_VARIANT, true}, {VT_ARRAY | VT_EMPTY, true},
        {VT_ARRAY | VT_DISPATCH, false},
        {24578, false},                      // VT_ARRAY | VT_BYREF | VT_I2
        {VT_ARRAY | 0x1000 | VT_I4, false},  // a reserved bit beside VT_ARRAY
        // No value converts to these: an item with such a type would fail every read.
        {16386, false},                      // VT_BYREF | VT_I2
        {VT_BYREF | VT_VARIANT, false}, {VT_BYREF | VT_EMPTY, false},
        {VT_VECTOR | VT_I4, false}, {VT_RESERVED | VT_R8, false}, {VT_RESERVED | VT_ARRAY | VT_R8, false},
        {VT_BYREF | VT_DISPATCH, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidType(static_cast<VARTYPE>(c.type)), c.valid) << c.type;
}

// The accepted scalar types are exactly what a tag's value can be converted to.
TEST(RequestableTypes, everyAcceptedScalarTypeIsOneAValueConvertsTo)
{
    // The counter is wider than VARTYPE on purpose of the bound: a 16-bit one would wrap from
    // 0xFFFF to 0 and the loop would not end.
    for (unsigned t = 0; t <= 0xFFFF; ++t) {
        const auto type = static_cast<VARTYPE>(t);
        // Left out because a single number does not convert to an array, and VT_EMPTY and
        // VT_VARIANT name no particular type to convert to.
        if ((type & VT_ARRAY) || (type & 0x0FFF) == VT_EMPTY || (type & 0x0FFF) == VT_VARIANT)
            continue;
        VARIANT from;
        ::VariantInit(&from);
        // The value 5 fits even the one-byte types, so a failed conversion comes from the type and
        // not from the range.
        from.vt = VT_I4;
        from.lVal = 5;
        VARIANT to;
        ::VariantInit(&to);
        const HRESULT hr = ::VariantChangeType(&to, &from, 0, type);
        ::VariantClear(&to);
        // Accepted types must convert, and refused ones with a flag must fail. Other refused types
        // are not checked, since some of them, such as VT_DECIMAL, do convert.
        if (isValidType(type)) {
            EXPECT_EQ(hr, S_OK) << "type " << t;
        } else if (type & (VT_BYREF | VT_VECTOR | VT_RESERVED)) {
            EXPECT_TRUE(FAILED(hr)) << "type " << t;
        }
    }
}

} // namespace
