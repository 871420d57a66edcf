#include "ferrox/acquisition/tag_value.h"

#include "ferrox/acquisition/simulated_value.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/os/win32/com/variant.h"

#include <cstdlib>
#include <new>

namespace ferrox::modbus {
namespace {

using fxl::opc::address_space::AddressSpace;

bool isNumeric(VARTYPE type)
{
    switch (type) {
    case VT_I1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
        return true;
    default:
        return false;
    }
}

// The C runtime's generator, unseeded.
int draw()
{
    return std::rand();
}

} // namespace

VARIANT toVariant(const ValueRecord& value) noexcept
{
    VARIANT v;
    ::VariantInit(&v);
    switch (value.vt) {
    case vtI1:
        v.vt = VT_I1;
        v.cVal = static_cast<CHAR>(value.cVal);
        break;
    case vtI4:
        v.vt = VT_I4;
        v.lVal = value.lVal;
        break;
    case vtR4:
        v.vt = VT_R4;
        v.fltVal = value.fltVal;
        break;
    case vtR8:
        v.vt = VT_R8;
        v.dblVal = value.dblVal;
        break;
    case vtI2:
        v.vt = VT_I2;
        v.iVal = value.iVal;
        break;
    case vtUI2:
        v.vt = VT_UI2;
        v.uiVal = value.uiVal;
        break;
    case vtUI4:
        v.vt = VT_UI4;
        v.ulVal = value.ulVal;
        break;
    case vtI8:
        v.vt = VT_I8;
        v.llVal = value.llVal;
        break;
    case vtBool:
        v.vt = VT_BOOL;
        v.boolVal = value.boolVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    default:
        break;
    }
    return v;
}

int setTagValue(AddressSpace& space, std::wstring_view itemId, bool simulate, const VARIANT& value)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    const VARTYPE type = leaf->getCanonicalDataType();
    if (simulate) {
        if (!isNumeric(type))
            return tagValueStored;
        if (const auto random = simulatedValue(type, draw)) {
            const VARIANT v = toVariant(*random);
            leaf->setValue(v);
        }
        return tagValueStored;
    }
    // The value field is read by the leaf's type, whatever type the value names.
    VARIANT v;
    ::VariantInit(&v);
    v.vt = type;
    switch (type) {
    case VT_I1:
        v.cVal = static_cast<CHAR>(value.llVal & 0xFF);
        break;
    case VT_I4:
        v.lVal = value.lVal;
        break;
    case VT_R4:
        v.fltVal = value.fltVal;
        break;
    case VT_R8:
        v.dblVal = value.dblVal;
        break;
    case VT_I2:
        v.iVal = value.iVal;
        break;
    case VT_UI2:
        v.uiVal = value.uiVal;
        break;
    case VT_UI4:
        v.ulVal = value.ulVal;
        break;
    case VT_I8:
        v.llVal = value.llVal;
        break;
    case VT_BOOL:
        v.boolVal = value.boolVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_BSTR:
        // Anything but a text would change the tag's type.
        if (value.vt == VT_BSTR)
            leaf->setValue(value);
        return tagValueStored;
    default:
        return tagValueStored;
    }
    leaf->setValue(v);
    return tagValueStored;
}

int setTagValue(std::wstring_view itemId, bool simulate, const VARIANT& value)
{
    return setTagValue(AddressSpace::getInstance(), itemId, simulate, value);
}

int setTagText(AddressSpace& space, std::wstring_view itemId, std::wstring_view text)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    if (leaf->getCanonicalDataType() != VT_BSTR)
        return tagValueStored;
    fxl::os::win32::com::Variant v;
    v.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!v.bstrVal)
        throw std::bad_alloc();
    v.vt = VT_BSTR;
    leaf->setValue(v);
    return tagValueStored;
}

int setTagQuality(AddressSpace& space, std::wstring_view itemId, std::uint16_t quality, bool text)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    const VARTYPE type = leaf->getCanonicalDataType();
    if (isNumeric(type) || (text && type == VT_BSTR))
        leaf->markQuality(quality);
    return tagValueStored;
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
