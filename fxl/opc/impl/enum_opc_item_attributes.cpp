#include "fxl/opc/impl/enum_opc_item_attributes.h"

#include <algorithm>

#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::allocString;

namespace {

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

HRESULT EnumOPCItemAttributes::create(std::vector<Record> records, REFIID riid, void** ppv) noexcept
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    return comBoundary([&] {
        auto list = std::make_shared<const std::vector<Record>>(std::move(records));
        auto* e = new (std::nothrow) EnumOPCItemAttributes(std::move(list), 0);
        if (!e)
            return E_OUTOFMEMORY;
        e->AddRef();
        const HRESULT hr = e->QueryInterface(riid, ppv);
        e->Release();
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE EnumOPCItemAttributes::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumOPCItemAttributes) {
        *ppv = static_cast<IEnumOPCItemAttributes*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE EnumOPCItemAttributes::Release()
{
    const ULONG n = --refCount_;
    if (n == 0)
        delete this;
    return n;
}

HRESULT STDMETHODCALLTYPE EnumOPCItemAttributes::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                                      ULONG* pceltFetched)
{
    if (pceltFetched)
        *pceltFetched = 0;
    if (!ppItemArray || (celt != 1 && !pceltFetched))
        return E_POINTER;
    *ppItemArray = nullptr;
    std::lock_guard lock(positionLock_);
    if (position_ >= records_->size())
        return S_FALSE;
    const ULONG fetched = static_cast<ULONG>(std::min<std::size_t>(celt, records_->size() - position_));
    if (fetched == 0)
        return S_OK;
    OPCITEMATTRIBUTES* array = allocArray<OPCITEMATTRIBUTES>(fetched);
    if (!array)
        return E_OUTOFMEMORY;
    for (ULONG i = 0; i < fetched; ++i) {
        const Record& r = (*records_)[position_ + i];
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

HRESULT STDMETHODCALLTYPE EnumOPCItemAttributes::Skip(ULONG celt)
{
    std::lock_guard lock(positionLock_);
    const std::size_t left = records_->size() - std::min(position_, records_->size());
    if (celt > left) {
        position_ = records_->size();
        return S_FALSE;
    }
    position_ += celt;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE EnumOPCItemAttributes::Reset()
{
    std::lock_guard lock(positionLock_);
    position_ = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE EnumOPCItemAttributes::Clone(IEnumOPCItemAttributes** ppEnumItemAttributes)
{
    if (!ppEnumItemAttributes)
        return E_INVALIDARG;
    *ppEnumItemAttributes = nullptr;
    std::size_t position;
    {
        std::lock_guard lock(positionLock_);
        position = position_;
    }
    auto* e = new (std::nothrow) EnumOPCItemAttributes(records_, position);
    if (!e)
        return E_OUTOFMEMORY;
    e->AddRef();
    const HRESULT hr = e->QueryInterface(IID_IEnumOPCItemAttributes, reinterpret_cast<void**>(ppEnumItemAttributes));
    e->Release();
    return hr;
}

} // namespace fxl::opc::impl
