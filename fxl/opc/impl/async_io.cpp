/*
 * Serves a group's asynchronous calls by two routes. Reads and writes check their handles under
 * the group's lock, gather the accepted items in one AsyncRequest and hand it to the server's
 * request manager, which Cancel2 later asks to drop it by cancel ID. Refreshes bypass the manager:
 * they build a DataChange under the lock and send it themselves. A removed group answers E_FAIL,
 * and one without a connection CONNECT_E_NOCONNECTION.
 */
#include "fxl/opc/impl/async_io.h"

#include <olectl.h>

#include <memory>
#include <optional>
#include <vector>

#include "fxl/opc/group/async_request.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/server/ferrox_base.h"
#include "fxl/opc/group/group.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::TaskMem;

namespace {

constexpr DWORD cacheAge = 0xFFFFFFFF;

// Accepts both TRUE (1) and VARIANT_TRUE (-1). Any other value counts as false, so SetEnable(2)
// clears enabled_.
bool isTrue(BOOL value) noexcept
{
    return value == 1 || value == -1;
}

} // namespace

template <class Accept>
HRESULT AsyncIO::queue(DWORD count, const OPCHANDLE* handles, bool inputsGiven, DWORD transactionId, DWORD kind,
                       DWORD source, DWORD* pdwCancelID, HRESULT** ppErrors, Accept&& accept)
{
    // Both outputs are cleared before any check, so an early return leaves a null error array and
    // a cancel ID of 0.
    if (ppErrors)
        *ppErrors = nullptr;
    if (pdwCancelID)
        *pdwCancelID = 0;
    if (removed_)
        return E_FAIL;
    if (!handles || !inputsGiven || !pdwCancelID || !ppErrors || count == 0)
        return E_INVALIDARG;
    if (!isConnected())
        return CONNECT_E_NOCONNECTION;
    return comBoundary([&] {
        // TaskMem owns the array until release(), so a failure on the way frees it and *ppErrors
        // stays null.
        TaskMem<HRESULT> errors(allocArray<HRESULT>(count));
        if (!errors)
            return E_OUTOFMEMORY;
        auto request = std::make_shared<AsyncRequest>(static_cast<Group&>(*this),
                                                      static_cast<AsyncRequest::Kind>(kind), transactionId, source);
        // Held from the first item check to the end of the call, so addRequest runs under the
        // group's lock too. Nothing reached from there may wait for a thread that needs this lock.
        auto lock = this->lock();
        // A refused handle costs only its own entry: with three known handles, the second
        // unreadable, Read queues two entries and the second error is OPC_E_BADRIGHTS.
        const HRESULT result = forEachItem(count, handles, errors.get(), [&](GroupItem& item, DWORD i) {
            return accept(item, i, *request);
        });
        // When every item was refused there is nothing to complete: no request is queued, the
        // cancel ID stays 0 and the error array alone tells why.
        if (!request->entries.empty()) {
            // The server object may be gone. The request then reaches no worker, so the whole call
            // fails instead of returning an ID that never completes.
            auto link = server();
            if (!link || !link->with([&](FerroxBase& s) { s.requestManager.addRequest(request); }))
                return E_FAIL;
            *pdwCancelID = request->cancelId;
        }
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE AsyncIO::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                                        DWORD* pdwCancelID, HRESULT** ppErrors)
{
    return queue(dwCount, phServer, true, dwTransactionID, AsyncRequest::read, 0, pdwCancelID, ppErrors,
                 [](GroupItem& item, DWORD, AsyncRequest& request) {
                     // As for the synchronous read: no value of an item the client may not read.
                     if (!item.isReadable())
                         return OPC_E_BADRIGHTS;
                     return request.addEntry(item.serverHandle(), nullptr);
                 });
}

HRESULT STDMETHODCALLTYPE AsyncIO::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD*, DWORD dwTransactionID,
                                              DWORD* pdwCancelID, HRESULT** ppErrors)
{
    // Completions always read the leaves: the ages change nothing.
    return Read(dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors);
}

HRESULT STDMETHODCALLTYPE AsyncIO::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                         DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors)
{
    // Rights and empty values are the completion's to report.
    return queue(dwCount, phServer, pItemValues != nullptr, dwTransactionID, AsyncRequest::write, OPC_DS_DEVICE,
                 pdwCancelID, ppErrors, [&](GroupItem& item, DWORD i, AsyncRequest& request) {
                     // i is the index in the client's arrays, not in request.entries, so values
                     // still match their handles after an earlier item was refused.
                     return request.addEntry(item.serverHandle(), &pItemValues[i]);
                 });
}

HRESULT STDMETHODCALLTYPE AsyncIO::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                            DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors)
{
    // Unlike Write, this checks rights and empty values before queuing, so the client finds those
    // errors in ppErrors and not in the completion.
    return queue(dwCount, phServer, pItemVQT != nullptr, dwTransactionID, AsyncRequest::write, 0, pdwCancelID,
                 ppErrors, [&](GroupItem& item, DWORD i, AsyncRequest& request) {
                     const OPCITEMVQT& vqt = pItemVQT[i];
                     if (!item.isWritable())
                         return OPC_E_BADRIGHTS;
                     if (vqt.vDataValue.vt == VT_EMPTY)
                         return OPC_E_BADTYPE;
                     const HRESULT hr = request.addEntry(item.serverHandle(), &vqt.vDataValue);
                     if (FAILED(hr))
                         return hr;
                     // back() is the entry addEntry has just appended. That holds only after it
                     // succeeded, hence the return above on failure.
                     AsyncRequest::Entry& entry = request.entries.back();
                     if (vqt.bQualitySpecified) {
                         entry.quality = vqt.wQuality;
                         entry.qualitySpecified = true;
                     }
                     if (vqt.bTimeStampSpecified) {
                         entry.timeStamp = vqt.ftTimeStamp;
                         entry.timeStampSpecified = true;
                     }
                     return S_OK;
                 });
}

HRESULT STDMETHODCALLTYPE AsyncIO::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID)
{
    if (removed_)
        return E_FAIL;
    if (!pdwCancelID || (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE))
        return E_INVALIDARG;
    *pdwCancelID = 0;
    return comBoundary([&] {
        // Declared outside the locked block because it is sent after the lock is released: the
        // client may call the group again from its callback.
        std::optional<DataChange> change;
        {
            auto lock = this->lock();
            if (!isConnected())
                return CONNECT_E_NOCONNECTION;
            if (!active_)
                return E_FAIL;
            // An active group without active items fails as an inactive one does, with the cancel
            // ID still 0.
            const auto active = activeItems();
            if (active.empty())
                return E_FAIL;
            // Delivered at once and never queued: no Cancel2 reaches it.
            *pdwCancelID = AsyncRequest::nextCancelId();
            change = makeDataChange(active, dwTransactionID, dwSource);
        }
        // Before Refresh2 returns, without the lock.
        if (change)
            change->send();
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE AsyncIO::RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID)
{
    // Only the maximum age 0xFFFFFFFF reads the cache. Every other age, be it 0 or 1000, goes to
    // the device, as no item's age is compared.
    return Refresh2(dwMaxAge == cacheAge ? OPC_DS_CACHE : OPC_DS_DEVICE, dwTransactionID, pdwCancelID);
}

HRESULT STDMETHODCALLTYPE AsyncIO::Cancel2(DWORD dwCancelID)
{
    if (removed_)
        return E_FAIL;
    if (!isConnected())
        return CONNECT_E_NOCONNECTION;
    return comBoundary([&] {
        bool cancelled = false;
        // With the server gone, cancelled stays false and the client gets the same E_FAIL as for
        // an ID the manager does not cancel.
        if (auto link = server())
            link->with([&](FerroxBase& s) { cancelled = s.requestManager.cancelRequest(dwCancelID, *this); });
        return cancelled ? S_OK : E_FAIL;
    });
}

HRESULT STDMETHODCALLTYPE AsyncIO::SetEnable(BOOL bEnable)
{
    if (removed_)
        return E_FAIL;
    auto lock = this->lock();
    if (!isConnected())
        return CONNECT_E_NOCONNECTION;
    enabled_ = isTrue(bEnable);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE AsyncIO::GetEnable(BOOL* pbEnable)
{
    if (removed_)
        return E_FAIL;
    if (!pbEnable)
        return E_INVALIDARG;
    auto lock = this->lock();
    if (!isConnected())
        return CONNECT_E_NOCONNECTION;
    *pbEnable = enabled_ ? TRUE : FALSE;
    return S_OK;
}

} // namespace fxl::opc::impl
