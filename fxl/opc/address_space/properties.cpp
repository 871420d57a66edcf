/*
 * Answers questions about OPC item properties from a constant table and checks requested data
 * types by their bits. The two getters share find() and turn a missing row into null or VT_EMPTY;
 * isValidType stands apart and does not use the table. Nothing here changes at run time, so no
 * locking is needed.
 */
#include "fxl/opc/address_space/properties.h"

namespace fxl::opc::address_space {

namespace {

struct PropertyRow {
    DWORD id;
    VARTYPE type;
    const wchar_t* description;
};

constexpr VARTYPE bstrArray = VT_ARRAY | VT_BSTR;

// Searched in this order; the OPC standard item properties.
constexpr PropertyRow table[] = {
    {1, VT_I2, L"Item Canonical Data Type"},
    {2, VT_VARIANT, L"Item Value"},
    {3, VT_I2, L"Item Quality"},
    {4, VT_DATE, L"Item Timestamp"},
    {5, VT_I4, L"Item Access Rights"},
    {6, VT_R4, L"Server Scan Rate"},
    {7, VT_I4, L"Item EU Type"},
    {8, bstrArray, L"Item EU Info"},
    {100, VT_BSTR, L"EU Units"},
    {101, VT_BSTR, L"Item Description"},
    {102, VT_R8, L"High EU"},
    {103, VT_R8, L"Low EU"},
    {104, VT_R8, L"High Instrument Range"},
    {105, VT_R8, L"Low Instrument Range"},
    {106, VT_BSTR, L"Contact Close Label"},
    {107, VT_BSTR, L"Contact Open Label"},
    {108, VT_I4, L"Item Timezone"},
    {300, VT_BSTR, L"Condition Status"},
    {301, VT_BSTR, L"Alarm Quick Help"},
    {302, bstrArray, L"Alarm Area List"},
    {303, VT_BSTR, L"Primary Alarm Area"},
    {304, VT_BSTR, L"Condition Logic"},
    {305, VT_BSTR, L"Limit Exceeded"},
    {306, VT_R8, L"Deadband"},
    {307, VT_R8, L"HiHi Limit"},
    {308, VT_R8, L"Hi Limit"},
    {309, VT_R8, L"Lo Limit"},
    {310, VT_R8, L"LoLo Limit"},
    {311, VT_R8, L"Rate of Change Limit"},
    {312, VT_R8, L"Deviation Limit"},
    {313, VT_BSTR, L"Sound File"},
    {600, VT_BSTR, L"Type System ID"},
    {601, VT_BSTR, L"Dictionary ID"},
    {603, VT_VARIANT, L"Dictionary"},
    {602, VT_BSTR, L"Type ID"},
    {604, VT_VARIANT, L"Type Description"},
    {605, VT_BSTR, L"Consistency Window"},
    {606, VT_BSTR, L"Write Behavior"},
    {607, VT_BSTR, L"Unconverted Item ID"},
    {608, VT_BSTR, L"Unfiltered Item ID"},
    {609, VT_BSTR, L"Data Filter Value"},
};

// The first match wins and the rows need no sorting: 603 stands before 602. The result points into
// the static table, so it stays valid and is not to be freed.
const PropertyRow* find(DWORD id) noexcept
{
    if (id == 0)
        return nullptr;
    for (const PropertyRow& row : table)
        if (row.id == id)
            return &row;
    return nullptr;
}

} // namespace

const wchar_t* getPropertyDescription(DWORD id) noexcept
{
    const PropertyRow* row = find(id);
    return row ? row->description : nullptr;
}

VARTYPE getPropertyType(DWORD id) noexcept
{
    const PropertyRow* row = find(id);
    return row ? row->type : static_cast<VARTYPE>(VT_EMPTY);
}

// Checks the base type in the low 12 bits first, then the flag bits. VT_ARRAY | VT_R8 is 0x2005:
// base 5 is listed and nothing is left after masking, so it passes. VT_BYREF | VT_I4 is 0x4003:
// base 3 is listed, but 0x4000 remains and it is refused. Base types that are not listed, such as
// VT_INT or VT_DECIMAL, are refused as well.
bool isValidType(VARTYPE type) noexcept
{
    constexpr unsigned lowBits = 0x0FFF;
    switch (type & lowBits) {
    case VT_EMPTY: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_BOOL: case VT_VARIANT: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_I8: case VT_UI8:
        break;
    default:
        return false;
    }
    // No value converts to a reference, a vector or the reserved bit, with or without VT_ARRAY.
    return (type & ~(VT_ARRAY | lowBits)) == 0;
}

} // namespace fxl::opc::address_space
