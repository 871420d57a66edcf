#pragma once
// IOPCGroupStateMgt2 of a group: its state, name, clone and keep-alive.

#include <windows.h>

#include "fxl/opc/group/group_base.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class GroupStateMgt : public IOPCGroupStateMgt2, public virtual GroupBase {
public:
    HRESULT STDMETHODCALLTYPE GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                       FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                       OPCHANDLE* phServerGroup) override;
    HRESULT STDMETHODCALLTYPE SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                                       LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                                       OPCHANDLE* phClientGroup) override;
    HRESULT STDMETHODCALLTYPE SetName(LPCWSTR szName) override;
    HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    HRESULT STDMETHODCALLTYPE SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) override;
    HRESULT STDMETHODCALLTYPE GetKeepAlive(DWORD* pdwKeepAliveTime) override;

    // 0 and rates that are no multiple of 100 ms go up to the next multiple.
    static DWORD reviseUpdateRate(DWORD requested) noexcept;
    // Keep-alive times go up to the next multiple of 100 000 ms; 0 stays 0.
    static DWORD reviseKeepAlive(DWORD requested) noexcept;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
