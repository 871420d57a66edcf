#include "fxl/opc/impl/opc_server.h"

#include <objbase.h>

#include <mutex>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/com_object.h"
#include "fxl/opc/enumerator.h"
#include "fxl/opc/error_string.h"
#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

OPCServer::OPCServer(FerroxBase& base) : base_(base)
{
    ::CoFileTimeNow(&status_.ftStartTime);
    status_.dwServerState = OPC_STATUS_NOCONFIG;
    status_.dwBandWidth = 0xFFFFFFFF;
    status_.wMajorVersion = 2;
}

void OPCServer::markRunning() noexcept
{
    std::lock_guard lock(base_.serverLock);
    status_.dwServerState = OPC_STATUS_RUNNING;
    ::CoFileTimeNow(&status_.ftCurrentTime);
}

HRESULT STDMETHODCALLTYPE OPCServer::AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT* pPercentDeadband,
                                              DWORD, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                              REFIID, LPUNKNOWN* ppUnk)
{
    if (!phServerGroup || !pRevisedUpdateRate || !ppUnk)
        return E_INVALIDARG;
    *phServerGroup = 0;
    *pRevisedUpdateRate = 0;
    *ppUnk = nullptr;
    if (pPercentDeadband && (*pPercentDeadband < 0.0f || *pPercentDeadband > 100.0f))
        return E_INVALIDARG;
    // This server keeps no groups yet.
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE OPCServer::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString)
{
    if (!ppString)
        return E_INVALIDARG;
    *ppString = nullptr;
    return comBoundary([&] { return getErrorString(dwError, dwLocale, ppString); });
}

HRESULT STDMETHODCALLTYPE OPCServer::GetGroupByName(LPCWSTR szName, REFIID, LPUNKNOWN* ppUnk)
{
    if (!ppUnk)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    if (!szName || !*szName)
        return E_INVALIDARG;
    // No group of this object has the name.
    return E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE OPCServer::GetStatus(OPCSERVERSTATUS** ppServerStatus)
{
    if (!ppServerStatus)
        return E_INVALIDARG;
    *ppServerStatus = nullptr;
    using os::win32::com::TaskMem;
    TaskMem<OPCSERVERSTATUS> answer(os::win32::com::allocArray<OPCSERVERSTATUS>(1));
    TaskMem<wchar_t> vendor(os::win32::com::allocString(vendorInfo));
    if (!answer || !vendor)
        return E_OUTOFMEMORY;
    {
        std::lock_guard lock(base_.serverLock);
        *answer = status_;
        answer->dwGroupCount = base_.groupCount();
    }
    ::CoFileTimeNow(&answer->ftCurrentTime);
    answer->szVendorInfo = vendor.release();
    *ppServerStatus = answer.release();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OPCServer::RemoveGroup(OPCHANDLE, BOOL)
{
    // No group of this object has the handle.
    return E_FAIL;
}

HRESULT STDMETHODCALLTYPE OPCServer::CreateGroupEnumerator(OPCENUMSCOPE, REFIID riid, LPUNKNOWN* ppUnk)
{
    if (!ppUnk)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    return comBoundary([&] {
        void** out = reinterpret_cast<void**>(ppUnk);
        HRESULT hr;
        if (riid == IID_IEnumUnknown) {
            hr = EnumUnknown::create({}, riid, out);
        } else if (riid == IID_IEnumString) {
            hr = EnumString::create({}, riid, out);
        } else {
            return E_NOINTERFACE;
        }
        // Without groups the list is empty.
        return FAILED(hr) ? hr : S_FALSE;
    });
}

} // namespace fxl::opc::impl
