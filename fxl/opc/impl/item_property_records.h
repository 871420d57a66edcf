#pragma once
// OPCITEMPROPERTIES records handed to clients: filled from a tag's property table, and freed
// whole (strings, values, arrays) when a call fails after allocating them.

#include <windows.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "fxl/opc/address_space/tag.h"
#include "idl/opcda.h"

namespace fxl::opc::impl {

// Frees what `record` holds and zeroes it.
void freeItemProperties(OPCITEMPROPERTIES& record) noexcept;

// A zeroed task-memory array of records that frees them all unless released.
// Raises std::bad_alloc when memory is short.
class ItemPropertiesArray {
public:
    explicit ItemPropertiesArray(std::size_t count);
    ~ItemPropertiesArray();
    ItemPropertiesArray(const ItemPropertiesArray&) = delete;
    ItemPropertiesArray& operator=(const ItemPropertiesArray&) = delete;

    OPCITEMPROPERTIES& operator[](std::size_t i) noexcept { return records_[i]; }
    OPCITEMPROPERTIES* release() noexcept;

private:
    OPCITEMPROPERTIES* records_;
    std::size_t count_;
};

// The records of `ids` (the available properties when empty) of `tag`, named `itemId` as the
// client gave it. Values only when `withValues`. Ids other than 1 to 6 get OPC_E_INVALID_PID.
// The result, also stored in record.hrErrorID: S_OK, or S_FALSE when any property failed.
// Raises std::bad_alloc when memory is short; `record` then holds what was filled.
HRESULT fillItemProperties(address_space::Tag& tag, std::wstring_view itemId, bool withValues,
                           const std::vector<DWORD>& ids, OPCITEMPROPERTIES& record);

} // namespace fxl::opc::impl
