#pragma once
// Stores into a tag's leaf by item id, and the leaf's data type.

#include <windows.h>
#include <oaidl.h>

#include <string_view>

namespace fxl::opc::address_space {
class AddressSpace;
}

namespace ferrox::modbus {

// With `simulate` clear: the content of `value` taken by the leaf's data type (Byte the low 8
// bits, Long, Float and Double their fields, String a copy of the whole VARIANT). With it set:
// a pseudo-random value of the leaf's type (String: `value` as without the flag). The leaf gets
// quality good and the time now; a leaf of any other type is left as it is. 0, or -5 when no
// leaf has the id.
int setTagValue(fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId, bool simulate,
                const VARIANT& value);
int setTagValue(std::wstring_view itemId, bool simulate, const VARIANT& value);

// The VARTYPE of the leaf's value, or VT_NULL when no leaf has the id.
VARTYPE getTagDataType(const fxl::opc::address_space::AddressSpace& space, std::wstring_view itemId);
VARTYPE getTagDataType(std::wstring_view itemId);

} // namespace ferrox::modbus
