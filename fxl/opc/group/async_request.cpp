/*
 * Carries out an asynchronous read or write and reports it to the group's sink. addEntry collects
 * the items; complete then takes the sink, works on the items under the group's lock and makes at
 * most one completion call after that lock is released. A cancelled request reports only the
 * cancel.
 */
#include "fxl/opc/group/async_request.h"

#include <atomic>
#include <optional>

#include "fxl/opc/group/group.h"
#include "idl/opc_error.h"

namespace fxl::opc {

namespace {

std::atomic<DWORD> lastCancelId{0};

} // namespace

AsyncRequest::AsyncRequest(Group& group, Kind requestKind, DWORD transaction, DWORD dataSource)
    : transactionId(transaction), cancelId(nextCancelId()), source(dataSource), kind(requestKind), group_(&group)
{
}

DWORD AsyncRequest::nextCancelId() noexcept
{
    // The atomic increment gives the new value, so the first id is 1 and requests made at the same
    // time draw different ones.
    return ++lastCancelId;
}

AsyncRequest::~AsyncRequest() = default;

HRESULT AsyncRequest::addEntry(OPCHANDLE serverHandle, const VARIANT* value)
{
    Entry entry;
    entry.serverHandle = serverHandle;
    const HRESULT hr = entry.value.copyFrom(value);
    if (SUCCEEDED(hr))
        entries.push_back(std::move(entry));
    return hr;
}

void AsyncRequest::complete() noexcept
{
    try {
        GroupBase& g = group();
        // Taken first, so that no read or write is done for a group without a sink.
        SinkCall call = g.callback();
        if (!call)
            return;
        IOPCDataCallback* const sink = call.as<IOPCDataCallback>();
        const OPCHANDLE clientGroup = g.clientHandle();
        // Tested before the entries, so that a cancel is confirmed even for a request that has
        // none.
        if (cancelled) {
            call.begin();
            sink->OnCancelComplete(transactionId, clientGroup);
            return;
        }
        if (entries.empty())
            return;
        std::vector<OPCHANDLE> handles;
        handles.reserve(entries.size());
        for (const Entry& e : entries)
            handles.push_back(e.serverHandle);
        CallbackArrays arrays;
        // A dataChange request matches neither branch and ends without a call.
        if (kind == read) {
            {
                auto lock = g.lock();
                if (!g.buildItemValues(handles, OPC_DS_DEVICE, arrays))
                    return;
            }
            call.begin();
            arrays.onReadComplete(*sink, transactionId, clientGroup, arrays.anyFailed() ? S_FALSE : S_OK);
        } else if (kind == write) {
            if (!arrays.allocate(static_cast<DWORD>(handles.size()), false))
                return;
            HRESULT master;
            DeviceWrites device;
            {
                auto lock = g.lock();
                master = g.forEachItem(arrays.count(), handles.data(), arrays.errors, [&](GroupItem& item, DWORD i) {
                    // Set before the checks, so that a refused item still goes out with its client
                    // handle beside its error.
                    arrays.clientHandles[i] = item.clientHandle;
                    if (!item.isWritable())
                        return OPC_E_BADRIGHTS;
                    const Entry& e = entries[i];
                    if (e.value.vt == VT_EMPTY)
                        return OPC_E_BADTYPE;
                    return device.take(item, i, e.value, e.qualitySpecified ? std::optional(e.quality) : std::nullopt,
                                       e.timeStampSpecified ? std::optional(e.timeStamp) : std::nullopt);
                });
            }
            // Called after the group's lock is let go. Its result, not that of forEachItem, is the
            // master error the client gets.
            master = device.run(arrays.errors, arrays.count(), master);
            call.begin();
            arrays.onWriteComplete(*sink, transactionId, clientGroup, master);
        }
    } catch (...) {
        // Short of memory: this completion is not made.
    }
}

} // namespace fxl::opc
