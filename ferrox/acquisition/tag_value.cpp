#include "ferrox/acquisition/tag_value.h"

#include "ferrox/acquisition/simulated_value.h"
#include "fxl/opc/address_space/address_space.h"

#include <cstdlib>

namespace ferrox::modbus {
namespace {

using fxl::opc::address_space::AddressSpace;

bool isNumeric(VARTYPE type)
{
    return type == VT_I1 || type == VT_I4 || type == VT_R4 || type == VT_R8;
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

int setTagQuality(AddressSpace& space, std::wstring_view itemId, std::uint16_t quality)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    if (isNumeric(leaf->getCanonicalDataType()))
        leaf->markQuality(quality);
    return tagValueStored;
}

void storeOutcome(AddressSpace& space, std::span<const RunTag> tags, Outcome outcome, const GoodResponse* reply)
{
    for (const RunTag& tag : tags) {
        const TagUpdate update = tagUpdate(outcome, reply, tag.address, getTagDataType(space, tag.itemId));
        if (update.kind == TagUpdate::Kind::value)
            setTagValue(space, tag.itemId, false, toVariant(update.value));
        else if (update.kind == TagUpdate::Kind::quality)
            setTagQuality(space, tag.itemId, update.quality);
    }
}

int markTagQuality(AddressSpace& space, std::wstring_view itemId, std::uint16_t quality)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    if (leaf->getQuality() != quality && isNumeric(leaf->getCanonicalDataType()))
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
