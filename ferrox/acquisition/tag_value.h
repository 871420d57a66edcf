#pragma once
// Stores device and simulated values into the leaves of the address space, by each leaf's
// canonical data type, which a store never changes.

#include "ferrox/modbus/transaction.h"
#include "ferrox/modbus/value_record.h"
#include "fxl/opc/address_space/tag.h"

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace fxl::opc::address_space {
class AddressSpace;
}

namespace ferrox::modbus {

inline constexpr int tagValueStored = 0;
inline constexpr int tagValueNoLeaf = -5;

// A tag's leaf, resolved by its id when the configuration changes, so that a store does not look
// it up.
struct TagLeaf {
    fxl::opc::address_space::TagPtr tag;
};
// The leaf that `itemId` names now; null when there is none.
std::shared_ptr<const TagLeaf> resolveLeaf(const fxl::opc::address_space::AddressSpace& space,
                                           std::wstring_view itemId);
// The leaf `resolved` holds while that leaf is in the tree; else (the tag was deleted, perhaps
// added again, or never resolved) the one `itemId` names now, or null.
fxl::opc::address_space::TagPtr currentLeaf(const fxl::opc::address_space::AddressSpace& space,
                                            std::wstring_view itemId, const TagLeaf* resolved);

// With `simulate` clear: the value field of `value` read by the leaf's type (Byte its low 8
// bits, Long, Float and Double their fields) is stored with good quality and the current time; a
// String leaf takes only a text, so that its type stays; a leaf of another type is left as it is.
// With `simulate` set: a numeric leaf receives a random value of its type (simulatedValue) and
// `value` is not used; String leaves are left as they are. 0, or -5 when no leaf has the id. The
// process-wide address space unless one is given.
int setTagValue(std::wstring_view itemId, bool simulate, const VARIANT& value);
int setTagValue(fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId, bool simulate,
                const VARIANT& value);

// A text read from a device into a String leaf, with good quality and the current time; a leaf
// of another type is left as it is. 0, or -5 when no leaf has the id.
int setTagText(fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId, std::wstring_view text);

// A failed read of a numeric leaf (or, with `text`, of a String leaf): its value stays, its
// quality becomes `quality` and its time stamp now. Other leaves are left as they are. 0, or -5
// when no leaf has the id.
int setTagQuality(fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId,
                  std::uint16_t quality, bool text = false);

// What each tag of a read run receives from a transaction that ended with `outcome` (tagUpdate,
// by each tag's format); `reply` is the good answer for Outcome::good. Each goes into its resolved
// leaf (currentLeaf).
void storeOutcome(fxl::opc::address_space::AddressSpace& space, std::span<const RunTag> tags, Outcome outcome,
                  const GoodResponse* reply);
// setTagQuality of a numeric leaf, but a leaf that has that quality already keeps its time stamp:
// for a state that lasts (a port that is down), which clients hear of once. The leaf is
// currentLeaf's.
int markTagQuality(fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId, std::uint16_t quality,
                   const TagLeaf* resolved = nullptr);

// The canonical VARTYPE of the leaf, or VT_NULL (1) when no leaf has the id.
VARTYPE getTagDataType(std::wstring_view itemId);
VARTYPE getTagDataType(const fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId);

// The record as a VARIANT of its own type; a type that is not a number gives VT_EMPTY.
VARIANT toVariant(const ValueRecord& value) noexcept;

} // namespace ferrox::modbus
