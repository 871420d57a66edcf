/*
 * Stores values, texts and qualities into the address space's leaves, with the leaf's canonical
 * type deciding whether and how a store happens. The poll path enters through storeOutcome, which
 * finds each tag's leaf, asks tagUpdate what the outcome means for it and hands the result to one
 * of three store helpers. The setTag functions reach the same helpers by item id. Numbers travel
 * as raw bits and are given their type just before the store.
 */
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

// A VARIANT of numeric type `type` whose value field holds the low bits of `bits` that the type
// has; VT_EMPTY for a type that is not a number.
VARIANT numericVariant(VARTYPE type, std::uint64_t bits) noexcept
{
    VARIANT v{};
    if (!isNumeric(type))
        return v;
    v.vt = type;
    switch (type) {
    case VT_I1:
        v.cVal = static_cast<CHAR>(bits & 0xFF);
        break;
    case VT_I2:
    case VT_UI2:
        // Signed and unsigned share the union's storage, so bits 0xFFFF read back as -1 for VT_I2
        // and 65535 for VT_UI2.
        v.uiVal = static_cast<USHORT>(bits & 0xFFFF);
        break;
    case VT_BOOL:
        // Folded to the two legal VARIANT_BOOL values, so bits of 1 become VARIANT_TRUE, which is
        // -1.
        v.boolVal = (bits & 0xFFFF) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
        // For VT_R4 this carries the bit pattern unconverted: 0x3F800000 reads back as 1.0f.
        v.ulVal = static_cast<ULONG>(bits & 0xFFFFFFFF);
        break;
    default: // VT_I8, VT_R8
        v.ullVal = bits;
        break;
    }
    return v;
}

// The C runtime's generator, unseeded.
int draw()
{
    return std::rand();
}

} // namespace

VARIANT toVariant(const ValueRecord& value) noexcept
{
    return numericVariant(value.vt, value.bits);
}

namespace {

using fxl::opc::address_space::Tag;
using fxl::opc::address_space::TagPtr;

// With `simulate` set, `value` is ignored and a random one is stored. Otherwise a numeric value is
// reinterpreted, not converted, so the caller must have filled the field that matches the leaf's
// type.
void storeValue(Tag& leaf, bool simulate, const VARIANT& value)
{
    const VARTYPE type = leaf.getCanonicalDataType();
    if (simulate) {
        if (!isNumeric(type))
            return;
        if (const auto random = simulatedValue(type, draw)) {
            const VARIANT v = toVariant(*random);
            leaf.setValue(v);
        }
        return;
    }
    if (type == VT_BSTR) {
        // Anything but a text would change the tag's type.
        if (value.vt == VT_BSTR)
            leaf.setValue(value);
        return;
    }
    if (!isNumeric(type))
        return;
    // The value field is read by the leaf's type, whatever type the value names.
    const VARIANT v = numericVariant(type, static_cast<std::uint64_t>(value.llVal));
    leaf.setValue(v);
}

void storeText(Tag& leaf, std::wstring_view text)
{
    if (leaf.getCanonicalDataType() != VT_BSTR)
        return;
    fxl::os::win32::com::Variant v;
    v.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // An empty text still yields a non-null string, so null here means that memory ran out.
    if (!v.bstrVal)
        throw std::bad_alloc();
    v.vt = VT_BSTR;
    leaf.setValue(v);
}

// `text` says whether the tag is read as text. A string leaf takes the quality only then, just as
// storeOutcome stores text in it only for such tags.
void storeQuality(Tag& leaf, std::uint16_t quality, bool text)
{
    const VARTYPE type = leaf.getCanonicalDataType();
    if (isNumeric(type) || (text && type == VT_BSTR))
        leaf.markQuality(quality);
}

} // namespace

std::shared_ptr<const TagLeaf> resolveLeaf(const AddressSpace& space, std::wstring_view itemId)
{
    TagPtr leaf = space.findLeaf(itemId);
    return leaf ? std::make_shared<const TagLeaf>(TagLeaf{std::move(leaf)}) : nullptr;
}

TagPtr currentLeaf(const AddressSpace& space, std::wstring_view itemId, const TagLeaf* resolved)
{
    // A leaf can be removed from the address space after it was resolved. The lookup by id then
    // finds whichever leaf holds that id now, or none.
    if (resolved && !resolved->tag->isRemoved())
        return resolved->tag;
    return space.findLeaf(itemId);
}

int setTagValue(AddressSpace& space, std::wstring_view itemId, bool simulate, const VARIANT& value)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    // The store may leave the leaf untouched because of its type; the result reports only that the
    // leaf exists.
    storeValue(*leaf, simulate, value);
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
    storeText(*leaf, text);
    return tagValueStored;
}

int setTagQuality(AddressSpace& space, std::wstring_view itemId, std::uint16_t quality, bool text)
{
    const auto leaf = space.findLeaf(itemId);
    if (!leaf)
        return tagValueNoLeaf;
    storeQuality(*leaf, quality, text);
    return tagValueStored;
}

void storeOutcome(AddressSpace& space, std::span<const RunTag> tags, Outcome outcome, const GoodResponse* reply)
{
    for (const RunTag& tag : tags) {
        const TagPtr leaf = currentLeaf(space, tag.itemId, tag.leaf.get());
        // One missing leaf must not keep the remaining tags of the same reply from being stored.
        if (!leaf)
            continue;
        // The type is taken from the leaf at this moment, so the update's value is built for the
        // field storeValue will read.
        const TagUpdate update = tagUpdate(outcome, reply, tag, leaf->getCanonicalDataType());
        const bool text = tag.format.encoding == Encoding::text;
        if (update.kind == TagUpdate::Kind::value && text)
            storeText(*leaf, update.text);
        else if (update.kind == TagUpdate::Kind::value)
            storeValue(*leaf, false, toVariant(update.value));
        else if (update.kind == TagUpdate::Kind::quality)
            storeQuality(*leaf, update.quality, text);
    }
}

int markTagQuality(AddressSpace& space, std::wstring_view itemId, std::uint16_t quality, const TagLeaf* resolved)
{
    const auto leaf = currentLeaf(space, itemId, resolved);
    if (!leaf)
        return tagValueNoLeaf;
    // Unlike storeQuality, this passes over string leaves and skips a quality the leaf already
    // has, so repeated marking causes no further updates.
    if (leaf->getQuality() != quality && isNumeric(leaf->getCanonicalDataType()))
        leaf->markQuality(quality);
    return tagValueStored;
}

VARTYPE getTagDataType(const AddressSpace& space, std::wstring_view itemId)
{
    const auto leaf = space.findLeaf(itemId);
    // VT_NULL stands for an item id without a leaf.
    return leaf ? leaf->getCanonicalDataType() : static_cast<VARTYPE>(VT_NULL);
}

VARTYPE getTagDataType(std::wstring_view itemId)
{
    return getTagDataType(AddressSpace::getInstance(), itemId);
}

} // namespace ferrox::modbus
