/*
 * Implements the group, status and error text calls of a server object on top of a FerroxBase it
 * refers to but does not own. Once constructed, this code reaches status_ and the group manager
 * under base_.serverLock, while RemoveGroup passes straight on to base_. The state starts as
 * OPC_STATUS_NOCONFIG and turns to running in markRunning, yet GetStatus reports NOCONFIG as long
 * as no configuration is loaded. AddGroup creates, configures and hands out a group, and takes it
 * out again if a later step fails.
 */
#include "fxl/opc/impl/opc_server.h"

#include <objbase.h>

#include <mutex>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/com/enumerator.h"
#include "fxl/opc/server/configuration_state.h"
#include "fxl/opc/server/error_string.h"
#include "fxl/opc/group/group_manager.h"
#include "fxl/opc/names/unique_name.h"
#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

namespace {

// When this process started: the same for every server object, however late it is made.
FILETIME processStartTime() noexcept
{
    // A function-local static is initialised once, even with concurrent first callers, so the
    // fallback below also gives one fixed time.
    static const FILETIME start = [] {
        FILETIME creation{}, exit{}, kernel{}, user{};
        // When the system gives no creation time, or a zero one, the moment of the first call
        // stands in for it.
        if (!::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user) ||
            (creation.dwLowDateTime == 0 && creation.dwHighDateTime == 0))
            ::CoFileTimeNow(&creation);
        return creation;
    }();
    return start;
}

} // namespace

OPCServer::OPCServer(FerroxBase& base) : base_(base)
{
    status_.ftStartTime = processStartTime();
    status_.dwServerState = OPC_STATUS_NOCONFIG;
    status_.dwBandWidth = 0xFFFFFFFF;
    status_.wMajorVersion = 2;
}

void OPCServer::markRunning() noexcept
{
    // GetStatus copies the whole structure under the same lock, so it can't see a half-written
    // change.
    std::lock_guard lock(base_.serverLock);
    status_.dwServerState = OPC_STATUS_RUNNING;
    ::CoFileTimeNow(&status_.ftCurrentTime);
}

HRESULT STDMETHODCALLTYPE OPCServer::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                              OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                              REFIID riid, LPUNKNOWN* ppUnk)
{
    if (!phServerGroup || !pRevisedUpdateRate || !ppUnk)
        return E_INVALIDARG;
    *phServerGroup = 0;
    *pRevisedUpdateRate = 0;
    *ppUnk = nullptr;
    // Written as a negated range test so that NaN is refused too: both comparisons are false for
    // it. A null pointer passes and goes on to SetState as null.
    if (pPercentDeadband && !(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f))
        return E_INVALIDARG;
    // Declared outside the lambda to outlive its lock_guard. It holds a reference to a removed
    // group, so the group is not destroyed while serverLock is held.
    ComPtr<Group> dropped;
    const HRESULT hr = comBoundary([&] {
        std::lock_guard lock(base_.serverLock);
        // A null or empty name asks for a generated one. That one goes through the same duplicate
        // check, so it can also end in OPC_E_DUPLICATENAME.
        const std::wstring name = szName && *szName ? std::wstring(szName) : uniqueName();
        ComPtr<Group> group;
        try {
            group = base_.groupManager.addGroup(name);
        } catch (const GroupManager::IsExistGroup&) {
            return OPC_E_DUPLICATENAME;
        }
        // From here on the group is registered, so each way out other than success must remove it
        // by name again.
        try {
            LONG bias = 0;
            if (pTimeBias) {
                bias = *pTimeBias;
            } else {
                TIME_ZONE_INFORMATION zone{};
                // Bias is in minutes with UTC = local time + bias, so a zone one hour ahead of UTC
                // gives -60. If the zone can't be read, the bias stays 0.
                if (::GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID)
                    bias = zone.Bias;
            }
            group->setServer(base_.link);
            HRESULT result = group->SetState(&dwRequestedUpdateRate, pRevisedUpdateRate, &bActive, &bias,
                                             pPercentDeadband, &dwLCID, &hClientGroup);
            // QueryInterface takes the reference that the caller will own, and runs only if
            // SetState succeeded.
            if (SUCCEEDED(result) && FAILED(group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk)))) {
                *ppUnk = nullptr;
                result = E_NOINTERFACE;
            }
            if (FAILED(result)) {
                *pRevisedUpdateRate = 0;
                dropped = base_.groupManager.removeGroup(name);
                return result;
            }
            *phServerGroup = group->serverHandle();
            // The code of SetState is returned as it is, so a success code other than S_OK reaches
            // the caller. The server handle is set just before, so failed calls leave it 0.
            return result;
        } catch (...) {
            // The interface may already have been handed over when the exception came; its
            // reference has to be given back here, as the caller won't do it.
            if (*ppUnk) {
                (*ppUnk)->Release();
                *ppUnk = nullptr;
            }
            dropped = base_.groupManager.removeGroup(name);
            throw;
        }
    });
    // A group that failed is let go after the lock.
    dropped.reset();
    return hr;
}

HRESULT STDMETHODCALLTYPE OPCServer::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString)
{
    if (!ppString)
        return E_INVALIDARG;
    *ppString = nullptr;
    return comBoundary([&] { return getErrorString(dwError, dwLocale, ppString); });
}

HRESULT STDMETHODCALLTYPE OPCServer::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk)
{
    if (!ppUnk)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    if (!szName || !*szName)
        return E_INVALIDARG;
    return comBoundary([&] {
        std::lock_guard lock(base_.serverLock);
        ComPtr<Group> group;
        try {
            group = base_.groupManager.getGroup(szName);
        } catch (const GroupManager::NotExistGroup&) {
            // An unknown name gets the same code as a missing one.
            return E_INVALIDARG;
        }
        if (FAILED(group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk))) || !*ppUnk) {
            *ppUnk = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE OPCServer::GetStatus(OPCSERVERSTATUS** ppServerStatus)
{
    if (!ppServerStatus)
        return E_INVALIDARG;
    *ppServerStatus = nullptr;
    using os::win32::com::TaskMem;
    // Both blocks are allocated before the lock is taken, which keeps the locked part down to a
    // copy and a count.
    TaskMem<OPCSERVERSTATUS> answer(os::win32::com::allocArray<OPCSERVERSTATUS>(1));
    TaskMem<wchar_t> vendor(os::win32::com::allocString(vendorInfo));
    if (!answer || !vendor)
        return E_OUTOFMEMORY;
    {
        std::lock_guard lock(base_.serverLock);
        *answer = status_;
        answer->dwGroupCount = base_.groupCount();
    }
    // Only the answer is changed: status_ stays at running, so the reported state turns to running
    // as soon as a configuration is loaded.
    if (answer->dwServerState == OPC_STATUS_RUNNING && !isConfigurationLoaded())
        answer->dwServerState = OPC_STATUS_NOCONFIG;
    ::CoFileTimeNow(&answer->ftCurrentTime);
    // The string becomes part of the answer, and the caller has to free both. Nothing can fail
    // between the two releases.
    answer->szVendorInfo = vendor.release();
    *ppServerStatus = answer.release();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OPCServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce)
{
    return comBoundary([&] { return base_.removeGroup(hServerGroup, bForce); });
}

HRESULT STDMETHODCALLTYPE OPCServer::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk)
{
    if (!ppUnk)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    // Checked before any list is built, so the else branch below can only mean IID_IEnumString.
    if (riid != IID_IEnumUnknown && riid != IID_IEnumString)
        return E_NOINTERFACE;
    return comBoundary([&] {
        void** out = reinterpret_cast<void**>(ppUnk);
        // There are no public groups.
        const bool listed = dwScope != OPC_ENUM_PUBLIC_CONNECTIONS && dwScope != OPC_ENUM_PUBLIC;
        std::lock_guard lock(base_.serverLock);
        HRESULT hr;
        bool empty = true;
        if (riid == IID_IEnumUnknown) {
            std::vector<ComPtr<IUnknown>> groups;
            try {
                if (listed)
                    groups = base_.groupManager.getGroupEnum();
            } catch (const GroupManager::NotExistGroup&) {
            }
            // Noted before the move, since the vector's contents are no longer known after it.
            empty = groups.empty();
            hr = EnumGroup::create(std::move(groups), riid, out);
        } else {
            std::vector<std::wstring> names;
            try {
                if (listed)
                    names = base_.groupManager.getNamesEnum();
            } catch (const GroupManager::NotExistGroup&) {
            }
            empty = names.empty();
            hr = EnumString::create(std::move(names), riid, out);
        }
        if (FAILED(hr))
            return hr;
        // An empty list still yields an enumerator: S_FALSE comes with a usable *ppUnk, for
        // example for a public scope or a server without groups.
        return empty ? S_FALSE : S_OK;
    });
}

} // namespace fxl::opc::impl
