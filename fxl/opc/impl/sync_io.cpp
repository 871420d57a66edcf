#include "fxl/opc/impl/sync_io.h"

#include <cstdint>
#include <new>
#include <optional>

#include "fxl/opc/com_object.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::TaskMem;

namespace {

constexpr DWORD cacheAge = 0xFFFFFFFF;

// One readable item's value from its cache or fresh from its leaf, with the quality of the
// leaf and the item's time stamp after the read. A failed copy leaves `value` empty.
HRESULT readItem(GroupItem& item, bool fromCache, VARIANT& value, WORD& quality, FILETIME& timeStamp)
{
    if (!item.isReadable())
        return OPC_E_BADRIGHTS;
    std::uint16_t q = 0;
    const VARIANT* source;
    if (fromCache) {
        source = &item.cachedValue();
        q = item.getQuality();
    } else {
        try {
            source = &item.readValue(&q);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    const HRESULT hr = ::VariantCopy(&value, const_cast<VARIANT*>(source));
    if (FAILED(hr)) {
        ::VariantInit(&value);
        return hr;
    }
    quality = q;
    timeStamp = item.timeStamp();
    return S_OK;
}

template <class T>
void clearOutput(T** out) noexcept
{
    if (out)
        *out = nullptr;
}

} // namespace

HRESULT STDMETHODCALLTYPE SyncIO::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                       OPCITEMSTATE** ppItemValues, HRESULT** ppErrors)
{
    clearOutput(ppItemValues);
    clearOutput(ppErrors);
    if (removed_)
        return E_FAIL;
    if (!phServer || !ppItemValues || !ppErrors || (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) ||
        dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        TaskMem<OPCITEMSTATE> states(allocArray<OPCITEMSTATE>(dwCount));
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!states || !errors)
            return E_OUTOFMEMORY;
        const bool fromCache = dwSource == OPC_DS_CACHE;
        auto lock = this->lock();
        const bool groupActive = active_;
        const HRESULT result = forEachItem(dwCount, phServer, errors.get(), [&](GroupItem& item, DWORD i) {
            OPCITEMSTATE& s = states.get()[i];
            const HRESULT hr = readItem(item, fromCache, s.vDataValue, s.wQuality, s.ftTimeStamp);
            if (SUCCEEDED(hr)) {
                s.hClient = item.clientHandle;
                if (fromCache && (!item.active || !groupActive))
                    s.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
            }
            return hr;
        });
        *ppItemValues = states.release();
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE SyncIO::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                                             VARIANT** ppvValues, WORD** ppwQualities, FILETIME** ppftTimeStamps,
                                             HRESULT** ppErrors)
{
    clearOutput(ppvValues);
    clearOutput(ppwQualities);
    clearOutput(ppftTimeStamps);
    clearOutput(ppErrors);
    if (removed_)
        return E_FAIL;
    if (!phServer || !pdwMaxAge || !ppvValues || !ppwQualities || !ppftTimeStamps || !ppErrors || dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        TaskMem<VARIANT> values(allocArray<VARIANT>(dwCount));
        TaskMem<WORD> qualities(allocArray<WORD>(dwCount));
        TaskMem<FILETIME> times(allocArray<FILETIME>(dwCount));
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!values || !qualities || !times || !errors)
            return E_OUTOFMEMORY;
        auto lock = this->lock();
        const HRESULT result = forEachItem(dwCount, phServer, errors.get(), [&](GroupItem& item, DWORD i) {
            return readItem(item, pdwMaxAge[i] == cacheAge, values.get()[i], qualities.get()[i], times.get()[i]);
        });
        *ppvValues = values.release();
        *ppwQualities = qualities.release();
        *ppftTimeStamps = times.release();
        *ppErrors = errors.release();
        return result;
    });
}

template <class Fn>
HRESULT SyncIO::writeBatch(DWORD count, const OPCHANDLE* handles, const void* values, HRESULT** ppErrors, Fn&& fn)
{
    clearOutput(ppErrors);
    if (removed_)
        return E_FAIL;
    if (!handles || !values || !ppErrors || count == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        TaskMem<HRESULT> errors(allocArray<HRESULT>(count));
        if (!errors)
            return E_OUTOFMEMORY;
        auto lock = this->lock();
        const HRESULT result = forEachItem(count, handles, errors.get(), fn);
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE SyncIO::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                        HRESULT** ppErrors)
{
    return writeBatch(dwCount, phServer, pItemValues, ppErrors, [&](GroupItem& item, DWORD i) {
        if (!item.isWritable())
            return OPC_E_BADRIGHTS;
        if (pItemValues[i].vt == VT_EMPTY)
            return OPC_E_BADTYPE;
        return item.writeValue(pItemValues[i]);
    });
}

HRESULT STDMETHODCALLTYPE SyncIO::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                           HRESULT** ppErrors)
{
    return writeBatch(dwCount, phServer, pItemVQT, ppErrors, [&](GroupItem& item, DWORD i) {
        const OPCITEMVQT& vqt = pItemVQT[i];
        if (vqt.vDataValue.vt == VT_EMPTY)
            return OPC_E_BADTYPE;
        if (!item.isWritable())
            return OPC_E_BADRIGHTS;
        return item.writeValue(vqt.vDataValue, vqt.bQualitySpecified ? std::optional(vqt.wQuality) : std::nullopt,
                               vqt.bTimeStampSpecified ? std::optional(vqt.ftTimeStamp) : std::nullopt);
    });
}

} // namespace fxl::opc::impl
