/*
 * Reads and changes a group's settings for a COM client, from update rate and active flag to name
 * and keep-alive. The values live in fields inherited from GroupBase, and the interface methods
 * answer E_FAIL once removed_ is set. Rates and keep-alive times pass through the revise functions
 * before they are stored, so a client must read back what it got. Renaming, cloning and dropping
 * requests run in a callback on the server link.
 */
#include "fxl/opc/impl/group_state_mgt.h"

#include <limits>

#include "fxl/opc/address_space/clock.h"
#include "fxl/opc/server/ferrox_base.h"
#include "fxl/opc/group/group.h"
#include "fxl/opc/group/group_manager.h"
#include "fxl/opc/names/unique_name.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

namespace {

// Up to the next multiple of `step`; what cannot go up in 32 bits stays at the last multiple.
DWORD roundUp(DWORD value, DWORD step) noexcept
{
    const DWORD last = std::numeric_limits<DWORD>::max() / step * step;
    if (value > last)
        return last;
    // Adding step - 1 before the division lifts a partial step to the next one: 250 with step 100
    // gives 349 / 100 = 3, so 300, while 300 gives 399 / 100 = 3 and stays 300.
    return (value + step - 1) / step * step;
}

// Takes 1 (TRUE) and -1 (VARIANT_TRUE) as true. Other nonzero values count as false, so an active
// flag of 2 switches the group off.
bool isTrue(BOOL value) noexcept
{
    return value == 1 || value == -1;
}

} // namespace

DWORD GroupStateMgt::reviseUpdateRate(DWORD requested) noexcept
{
    // Zero is itself a multiple of 100, so roundUp would leave it at 0; it is turned into 100
    // here.
    return requested == 0 ? 100 : roundUp(requested, 100);
}

DWORD GroupStateMgt::reviseKeepAlive(DWORD requested) noexcept
{
    return requested == 0 ? 0 : roundUp(requested, 100000);
}

HRESULT STDMETHODCALLTYPE GroupStateMgt::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName,
                                                  LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                                                  OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup)
{
    if (removed_)
        return E_FAIL;
    if (!pUpdateRate || !pActive || !ppName || !pTimeBias || !pPercentDeadband || !pLCID || !phClientGroup ||
        !phServerGroup)
        return E_INVALIDARG;
    return comBoundary([&] {
        // The name is copied before any output is written, so a call that ends in E_OUTOFMEMORY
        // leaves the caller's variables untouched. The copy is task memory that the caller frees.
        wchar_t* name = os::win32::com::allocString(this->name());
        if (!name)
            return E_OUTOFMEMORY;
        *pUpdateRate = updateRate_;
        *pActive = active_ ? TRUE : FALSE;
        *ppName = name;
        *pTimeBias = timeBias_;
        *pPercentDeadband = percentDeadband_;
        *pLCID = localeId_;
        *phClientGroup = clientHandle_;
        *phServerGroup = serverHandle();
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE GroupStateMgt::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate,
                                                  BOOL* pActive, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                                  DWORD* pLCID, OPCHANDLE* phClientGroup)
{
    if (removed_)
        return E_FAIL;
    if (pRevisedUpdateRate)
        *pRevisedUpdateRate = 0;
    if (pPercentDeadband) {
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // The return comes before the other settings are looked at, so they stay as they were.
        if (!(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f))
            return E_INVALIDARG;
        percentDeadband_ = *pPercentDeadband;
    }
    return comBoundary([&] {
        HRESULT result = S_OK;
        // Both outlive the lock block below: the notification is sent, and the dropped requests
        // are let go, after guard_ has been released.
        std::optional<DataChange> activation;
        std::vector<AsyncRequestPtr> dropped;
        {
            std::lock_guard lock(guard_);
            if (pRequestedUpdateRate) {
                const DWORD rate = reviseUpdateRate(*pRequestedUpdateRate);
                // A request for 250 is stored as 300 and answered with OPC_S_UNSUPPORTEDRATE, a
                // success code: the remaining settings are still applied.
                if (rate != *pRequestedUpdateRate)
                    result = OPC_S_UNSUPPORTEDRATE;
                updateRate_ = rate;
                if (pRevisedUpdateRate)
                    *pRevisedUpdateRate = rate;
            }
            if (pTimeBias)
                timeBias_ = *pTimeBias;
            if (pLCID)
                localeId_ = *pLCID;
            if (phClientGroup)
                clientHandle_ = *phClientGroup;
            if (pActive) {
                const bool active = isTrue(*pActive);
                // A false flag drops the group's requests even if the group was already inactive.
                if (!active)
                    if (auto link = server())
                        link->with([&](FerroxBase& s) {
                            dropped = s.requestManager.removeGroupRequests(serverHandle());
                        });
                // Only the step from inactive to active yields a notification; TRUE sent to an
                // active group changes nothing.
                if (active && !active_) {
                    active_ = true;
                    activation = activate();
                } else if (!active) {
                    active_ = false;
                }
            }
        }
        // Before SetState returns, without the lock.
        if (activation)
            activation->send();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE GroupStateMgt::SetName(LPCWSTR szName)
{
    if (removed_)
        return E_FAIL;
    if (!szName || !*szName)
        return E_INVALIDARG;
    return comBoundary([&] {
        // Stays E_FAIL unless the callback runs, which covers a group without a server link.
        HRESULT hr = E_FAIL;
        if (auto link = server())
            link->with([&](FerroxBase& s) { hr = s.renameGroup(name(), szName); });
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE GroupStateMgt::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk)
{
    if (removed_)
        return E_FAIL;
    if (!ppUnk)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    return comBoundary([&] {
        const std::wstring cloneName = szName && *szName ? std::wstring(szName) : uniqueName();
        auto link = server();
        if (!link)
            return E_FAIL;
        HRESULT hr = E_FAIL;
        link->with([&](FerroxBase& s) {
            ComPtr<Group> clone;
            try {
                clone = s.cloneGroup(name(), cloneName);
            } catch (const GroupManager::IsExistGroup&) {
                hr = OPC_E_DUPLICATENAME;
                return;
            } catch (const GroupManager::NotExistGroup&) {
                hr = E_INVALIDARG;
                return;
            }
            hr = clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
            // The clone already belongs to the server at this point. If the client cannot get the
            // interface it asked for, the group is removed again, or it would stay behind with no
            // client knowing of it.
            if (FAILED(hr)) {
                *ppUnk = nullptr;
                s.removeGroup(clone->serverHandle(), FALSE);
            }
        });
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE GroupStateMgt::SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime)
{
    if (!pdwRevisedKeepAliveTime)
        return E_INVALIDARG;
    if (removed_)
        return E_FAIL;
    const DWORD revised = reviseKeepAlive(dwKeepAliveTime);
    keepAlive_ = revised;
    *pdwRevisedKeepAliveTime = revised;
    return revised == dwKeepAliveTime ? S_OK : OPC_S_UNSUPPORTEDRATE;
}

HRESULT STDMETHODCALLTYPE GroupStateMgt::GetKeepAlive(DWORD* pdwKeepAliveTime)
{
    if (!pdwKeepAliveTime)
        return E_INVALIDARG;
    if (removed_)
        return E_FAIL;
    *pdwKeepAliveTime = keepAlive_;
    return S_OK;
}

} // namespace fxl::opc::impl
