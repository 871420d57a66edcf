#pragma once
// IEnumOPCItemAttributes: a snapshot of a group's items, handed out as task-memory records.

#include <windows.h>

#include <string>

#include "fxl/opc/com/enumerator.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

struct ItemAttributesRecord {
    std::wstring accessPath;
    std::wstring itemId;
    bool active = false;
    OPCHANDLE clientHandle = 0;
    OPCHANDLE serverHandle = 0;
    DWORD accessRights = 0;
    VARTYPE requestedDataType = VT_EMPTY;
    VARTYPE canonicalDataType = VT_EMPTY;
};

// Unlike the other enumerators, Next allocates the array it hands out.
class EnumOPCItemAttributes final
    : public ListEnumerator<EnumOPCItemAttributes, IEnumOPCItemAttributes, ItemAttributesRecord> {
    using Base = ListEnumerator<EnumOPCItemAttributes, IEnumOPCItemAttributes, ItemAttributesRecord>;
    friend Base;

public:
    using Record = ItemAttributesRecord;

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;

private:
    EnumOPCItemAttributes(List records, std::size_t position) : Base(std::move(records), position) {}
    ~EnumOPCItemAttributes() = default;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
