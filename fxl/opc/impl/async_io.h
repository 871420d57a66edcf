#pragma once
// IOPCAsyncIO3 (and IOPCAsyncIO2) of a group: reads and writes queued in the server object's
// request manager and completed on its worker, refreshes delivered within the call.

#include <windows.h>

#include <memory>

#include "fxl/opc/group/group_base.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {
class AsyncRequest;
}

namespace fxl::opc::impl {

class AsyncIO : public IOPCAsyncIO3, public virtual GroupBase {
public:
    HRESULT STDMETHODCALLTYPE Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                                   HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                                    DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    HRESULT STDMETHODCALLTYPE Cancel2(DWORD dwCancelID) override;
    HRESULT STDMETHODCALLTYPE SetEnable(BOOL bEnable) override;
    HRESULT STDMETHODCALLTYPE GetEnable(BOOL* pbEnable) override;

    HRESULT STDMETHODCALLTYPE ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                                         DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                       DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) override;

private:
    // The frame of the queued calls. accept(item, index, request) checks one known entry and
    // adds it to the request; its result is the entry's error.
    template <class Accept>
    HRESULT queue(DWORD count, const OPCHANDLE* handles, bool inputsGiven, DWORD transactionId, DWORD kind,
                  DWORD source, DWORD* pdwCancelID, HRESULT** ppErrors, Accept&& accept);
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
