#pragma once
// The OPC item property table and the check of data types that clients may request.

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

namespace fxl::opc::address_space {

// The description of the first row with this id; null when the id is not in the table.
const wchar_t* getPropertyDescription(DWORD id) noexcept;

// The type of the first row with this id; VT_EMPTY when the id is not in the table.
VARTYPE getPropertyType(DWORD id) noexcept;

// Whether a client may request `type` as an item's data type: a value type, alone or with
// VT_ARRAY; VT_BYREF, VT_VECTOR and the reserved bit are refused.
bool isValidType(VARTYPE type) noexcept;

} // namespace fxl::opc::address_space
