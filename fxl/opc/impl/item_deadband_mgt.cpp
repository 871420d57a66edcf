#include "fxl/opc/impl/item_deadband_mgt.h"

#include "fxl/opc/com_object.h"
#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

using os::win32::com::allocArray;
using os::win32::com::TaskMem;

HRESULT STDMETHODCALLTYPE ItemDeadBandMgt::SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                           FLOAT* pPercentDeadband, HRESULT** ppErrors)
{
    if (removed_)
        return E_FAIL;
    if (!phServer || !pPercentDeadband || !ppErrors) {
        if (ppErrors)
            *ppErrors = nullptr;
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!errors)
            return E_OUTOFMEMORY;
        std::lock_guard lock(guard_);
        const HRESULT result = forEachItem(dwCount, phServer, errors.get(), [&](GroupItem& item, DWORD i) {
            const float value = pPercentDeadband[i];
            if (!(value >= 0.0f && value <= 100.0f))
                return E_INVALIDARG;
            item.percentDeadband = value;
            return S_OK;
        });
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE ItemDeadBandMgt::GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                           FLOAT** ppPercentDeadband, HRESULT** ppErrors)
{
    if (removed_)
        return E_FAIL;
    if (!phServer || !ppPercentDeadband || !ppErrors) {
        if (ppPercentDeadband)
            *ppPercentDeadband = nullptr;
        if (ppErrors)
            *ppErrors = nullptr;
        return E_INVALIDARG;
    }
    *ppPercentDeadband = nullptr;
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        TaskMem<FLOAT> values(allocArray<FLOAT>(dwCount));
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!values || !errors)
            return E_OUTOFMEMORY;
        std::lock_guard lock(guard_);
        const HRESULT result = forEachItem(dwCount, phServer, errors.get(), [&](GroupItem& item, DWORD i) {
            if (item.percentDeadband == -1.0f)
                return OPC_E_DEADBANDNOTSET;
            values.get()[i] = item.percentDeadband;
            return S_OK;
        });
        *ppPercentDeadband = values.release();
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE ItemDeadBandMgt::ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors)
{
    if (removed_)
        return E_FAIL;
    if (!phServer || !ppErrors) {
        if (ppErrors)
            *ppErrors = nullptr;
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!errors)
            return E_OUTOFMEMORY;
        std::lock_guard lock(guard_);
        const HRESULT result = forEachItem(dwCount, phServer, errors.get(), [&](GroupItem& item, DWORD) {
            if (item.percentDeadband == -1.0f)
                return OPC_E_DEADBANDNOTSET;
            item.percentDeadband = -1.0f;
            return S_OK;
        });
        *ppErrors = errors.release();
        return result;
    });
}

} // namespace fxl::opc::impl
