/*
 * Stores a value in the leaf found by item id, or reports that leaf's data type. The leaf's own
 * type decides which field of the incoming VARIANT is read, whatever type tag that VARIANT
 * carries. The overloads without a space work on the AddressSpace singleton.
 */
#include "ferrox/modbus/tag_value.h"

#include "fxl/opc/address_space/address_space.h"

#include <cstdlib>

namespace ferrox::modbus {
namespace {

using fxl::opc::address_space::AddressSpace;

// Two draws, each below 65535, the first divided by the second (infinity or NaN for 0).
template <class T>
T randomQuotient()
{
    const T a = static_cast<T>(std::rand() % 65535);
    const T b = static_cast<T>(std::rand() % 65535);
    return a / b;
}

} // namespace

int setTagValue(AddressSpace& space, std::wstring_view itemId, bool simulate, const VARIANT& value)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return -5;
    // Holds plain numbers in every branch that fills it, so it needs no VariantClear.
    VARIANT v;
    ::VariantInit(&v);
    switch (leaf->getCanonicalDataType()) {
    case VT_I1:
        v.vt = VT_I1;
        // Keeps the low byte, so 0x1C8 is stored as 0xC8; a simulated value lies in 0..126.
        v.cVal = simulate ? static_cast<CHAR>(std::rand() % 127) : static_cast<CHAR>(value.llVal & 0xFF);
        break;
    case VT_I4:
        v.vt = VT_I4;
        v.lVal = simulate ? std::rand() % 65535 : value.lVal;
        break;
    case VT_R4:
        v.vt = VT_R4;
        v.fltVal = simulate ? randomQuotient<float>() : value.fltVal;
        break;
    case VT_R8:
        v.vt = VT_R8;
        v.dblVal = simulate ? randomQuotient<double>() : value.dblVal;
        break;
    case VT_BSTR:
        // Hands over the caller's own VARIANT and returns early, since `v` is still empty here.
        leaf->setValue(value);
        return 0;
    default:
        return 0;
    }
    leaf->setValue(v);
    return 0;
}

int setTagValue(std::wstring_view itemId, bool simulate, const VARIANT& value)
{
    return setTagValue(AddressSpace::getInstance(), itemId, simulate, value);
}

VARTYPE getTagDataType(const AddressSpace& space, std::wstring_view itemId)
{
    const auto leaf = space.findLeaf(itemId);
    return leaf ? leaf->getCanonicalDataType() : static_cast<VARTYPE>(VT_NULL);
}

VARTYPE getTagDataType(std::wstring_view itemId)
{
    return getTagDataType(AddressSpace::getInstance(), itemId);
}

} // namespace ferrox::modbus
