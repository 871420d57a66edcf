/*
 * Sets, reads and clears a dead band for each item in a list of server handles. Each method hands
 * handleBatch a callback that treats one item and returns that item's own code, so one bad entry
 * need not stop the others.
 */
#include "fxl/opc/impl/item_deadband_mgt.h"

#include "fxl/opc/impl/batch.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::TaskMem;

namespace {

// Lies outside the accepted range of 0 to 100, so it cannot be mistaken for a value a client has
// set.
constexpr float notSet = -1.0f;

} // namespace

HRESULT STDMETHODCALLTYPE ItemDeadBandMgt::SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                           FLOAT* pPercentDeadband, HRESULT** ppErrors)
{
    return handleBatch(*this, dwCount, phServer, pPercentDeadband != nullptr, ppErrors, [&](GroupItem& item, DWORD i) {
        const float value = pPercentDeadband[i];
        // The negated range also refuses NaN; the item then keeps its former dead band.
        if (!(value >= 0.0f && value <= 100.0f))
            return E_INVALIDARG;
        item.percentDeadband = value;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE ItemDeadBandMgt::GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                           FLOAT** ppPercentDeadband, HRESULT** ppErrors)
{
    if (ppPercentDeadband)
        *ppPercentDeadband = nullptr;
    TaskMem<FLOAT> values;
    const HRESULT hr = handleBatch(
        *this, dwCount, phServer, ppPercentDeadband != nullptr, ppErrors,
        [&](GroupItem& item, DWORD i) {
            if (item.percentDeadband == notSet)
                return OPC_E_DEADBANDNOTSET;
            values.get()[i] = item.percentDeadband;
            return S_OK;
        },
        [&] {
            // The result tells handleBatch whether the array the item callback writes into exists.
            values.reset(allocArray<FLOAT>(dwCount));
            return values != nullptr;
        });
    // S_FALSE counts as success too, so the array is handed over even when some items failed.
    if (SUCCEEDED(hr))
        *ppPercentDeadband = values.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE ItemDeadBandMgt::ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors)
{
    return handleBatch(*this, dwCount, phServer, true, ppErrors, [&](GroupItem& item, DWORD) {
        // Clearing the same item twice gives S_OK first and then OPC_E_DEADBANDNOTSET.
        if (item.percentDeadband == notSet)
            return OPC_E_DEADBANDNOTSET;
        item.percentDeadband = notSet;
        return S_OK;
    });
}

} // namespace fxl::opc::impl
