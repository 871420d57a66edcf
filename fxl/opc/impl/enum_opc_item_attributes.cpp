/*
 * Hands out item attribute records in batches, each a deep copy in task memory that the caller
 * frees. The position moves on only once a batch is complete, so a call that runs out of memory
 * can be repeated without losing records.
 */
#include "fxl/opc/impl/enum_opc_item_attributes.h"

#include <algorithm>

#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::allocString;

namespace {

// Also used on a partly filled array, so records not reached yet must hold null strings and an
// empty variant.
void freeRecords(OPCITEMATTRIBUTES* array, ULONG count) noexcept
{
    for (ULONG i = 0; i < count; ++i) {
        ::CoTaskMemFree(array[i].szAccessPath);
        ::CoTaskMemFree(array[i].szItemID);
        ::VariantClear(&array[i].vEUInfo);
    }
    ::CoTaskMemFree(array);
}

} // namespace

HRESULT STDMETHODCALLTYPE EnumOPCItemAttributes::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                                      ULONG* pceltFetched)
{
    if (pceltFetched)
        *pceltFetched = 0;
    // The count may be omitted only when one record is asked for, as S_OK or S_FALSE then tells
    // it.
    if (!ppItemArray || (celt != 1 && !pceltFetched))
        return E_POINTER;
    *ppItemArray = nullptr;
    std::lock_guard lock(positionLock_);
    if (position_ >= items_->size())
        return S_FALSE;
    // With five records and celt 3, the calls fetch 3 (S_OK), then 2 (S_FALSE).
    const ULONG fetched = static_cast<ULONG>(std::min<std::size_t>(celt, items_->size() - position_));
    if (fetched == 0)
        return S_OK;
    OPCITEMATTRIBUTES* array = allocArray<OPCITEMATTRIBUTES>(fetched);
    if (!array)
        return E_OUTOFMEMORY;
    for (ULONG i = 0; i < fetched; ++i) {
        const Record& r = (*items_)[position_ + i];
        OPCITEMATTRIBUTES& a = array[i];
        a.szAccessPath = allocString(r.accessPath);
        a.szItemID = allocString(r.itemId);
        if (!a.szAccessPath || !a.szItemID) {
            freeRecords(array, fetched);
            return E_OUTOFMEMORY;
        }
        a.bActive = r.active ? TRUE : FALSE;
        a.hClient = r.clientHandle;
        a.hServer = r.serverHandle;
        a.dwAccessRights = r.accessRights;
        a.vtRequestedDataType = r.requestedDataType;
        a.vtCanonicalDataType = r.canonicalDataType;
        a.dwEUType = OPC_NOENUM;
        ::VariantInit(&a.vEUInfo);
    }
    position_ += fetched;
    *ppItemArray = array;
    if (pceltFetched)
        *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

} // namespace fxl::opc::impl
