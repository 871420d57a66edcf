/*
 * Reads and writes a group's items within the call by giving handleBatch a lambda that deals with
 * one item at a time. The reads pass a second lambda that allocates the result arrays, and release
 * these to the caller only if the batch succeeded. The writes work in two steps: the lambda checks
 * an item and gives its value to a DeviceWrites, and run then follows the batch and supplies the
 * final result of the call.
 */
#include "fxl/opc/impl/sync_io.h"

#include <cstdint>
#include <new>
#include <optional>

#include "fxl/opc/impl/batch.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::TaskMem;

namespace {

// Just this exact max age selects the cache in ReadMaxAge; any other, be it 0 or 5000, reads the
// leaf.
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
        // The pointer refers to a value held elsewhere, so it is copied below before the item is
        // used for anything else.
        source = &item.cachedValue();
        q = item.getQuality();
    } else {
        try {
            source = &item.readValue(&q);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // VariantCopy clears its target first, so `value` must be a valid VARIANT on entry. The cast
    // serves headers that declare the source as non-const.
    const HRESULT hr = ::VariantCopy(&value, const_cast<VARIANT*>(source));
    if (FAILED(hr)) {
        ::VariantInit(&value);
        return hr;
    }
    // Set only after a successful copy, so a failed entry leaves the caller's quality and time
    // stamp untouched.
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
    const bool fromCache = dwSource == OPC_DS_CACHE;
    TaskMem<OPCITEMSTATE> states;
    // An unknown data source is refused the same way as a null output pointer, through the
    // validity argument.
    const HRESULT hr = handleBatch(
        *this, dwCount, phServer, ppItemValues && (fromCache || dwSource == OPC_DS_DEVICE), ppErrors,
        [&](GroupItem& item, DWORD i) {
            OPCITEMSTATE& s = states.get()[i];
            const HRESULT entry = readItem(item, fromCache, s.vDataValue, s.wQuality, s.ftTimeStamp);
            if (SUCCEEDED(entry)) {
                s.hClient = item.clientHandle;
                // A cached value of an inactive item or group is still delivered with its time
                // stamp; just the quality is replaced. Device reads keep the quality of the leaf.
                if (fromCache && (!item.active || !active_))
                    s.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
            }
            return entry;
        },
        [&] {
            // Has to run before the first item, whose lambda writes to states at its own index.
            states.reset(allocArray<OPCITEMSTATE>(dwCount));
            return states != nullptr;
        });
    if (SUCCEEDED(hr))
        *ppItemValues = states.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE SyncIO::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                                             VARIANT** ppvValues, WORD** ppwQualities, FILETIME** ppftTimeStamps,
                                             HRESULT** ppErrors)
{
    clearOutput(ppvValues);
    clearOutput(ppwQualities);
    clearOutput(ppftTimeStamps);
    TaskMem<VARIANT> values;
    TaskMem<WORD> qualities;
    TaskMem<FILETIME> times;
    const HRESULT hr = handleBatch(
        *this, dwCount, phServer, pdwMaxAge && ppvValues && ppwQualities && ppftTimeStamps, ppErrors,
        [&](GroupItem& item, DWORD i) {
            return readItem(item, pdwMaxAge[i] == cacheAge, values.get()[i], qualities.get()[i], times.get()[i]);
        },
        [&] {
            values.reset(allocArray<VARIANT>(dwCount));
            qualities.reset(allocArray<WORD>(dwCount));
            times.reset(allocArray<FILETIME>(dwCount));
            // One missing array is enough to fail; the other two are freed by their owners.
            return values && qualities && times;
        });
    if (SUCCEEDED(hr)) {
        *ppvValues = values.release();
        *ppwQualities = qualities.release();
        *ppftTimeStamps = times.release();
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE SyncIO::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                        HRESULT** ppErrors)
{
    DeviceWrites device;
    const HRESULT hr =
        handleBatch(*this, dwCount, phServer, pItemValues != nullptr, ppErrors, [&](GroupItem& item, DWORD i) {
            // Rights come before the type here, the reverse of WriteVQT: an empty value for an
            // item that isn't writable gives OPC_E_BADRIGHTS here and OPC_E_BADTYPE there.
            if (!item.isWritable())
                return OPC_E_BADRIGHTS;
            if (pItemValues[i].vt == VT_EMPTY)
                return OPC_E_BADTYPE;
            // The index goes along so that a later result can be matched to its place in the
            // errors array.
            return device.take(item, i, pItemValues[i]);
        });
    // Called after a failed batch too, but then with null for the errors, since *ppErrors is read
    // only on success.
    return device.run(SUCCEEDED(hr) ? *ppErrors : nullptr, dwCount, hr);
}

HRESULT STDMETHODCALLTYPE SyncIO::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                           HRESULT** ppErrors)
{
    DeviceWrites device;
    const HRESULT hr =
        handleBatch(*this, dwCount, phServer, pItemVQT != nullptr, ppErrors, [&](GroupItem& item, DWORD i) {
            const OPCITEMVQT& vqt = pItemVQT[i];
            if (vqt.vDataValue.vt == VT_EMPTY)
                return OPC_E_BADTYPE;
            if (!item.isWritable())
                return OPC_E_BADRIGHTS;
            // Quality and time stamp count only if their flags are set; otherwise nullopt is
            // passed and the fields' contents are ignored.
            return device.take(item, i, vqt.vDataValue,
                               vqt.bQualitySpecified ? std::optional(vqt.wQuality) : std::nullopt,
                               vqt.bTimeStampSpecified ? std::optional(vqt.ftTimeStamp) : std::nullopt);
        });
    return device.run(SUCCEEDED(hr) ? *ppErrors : nullptr, dwCount, hr);
}

} // namespace fxl::opc::impl
