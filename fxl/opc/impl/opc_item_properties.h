#pragma once
// IOPCItemProperties of the server object: the properties of an item by its full id.

#include <windows.h>

#include "idl/opcda.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class OPCItemProperties : public IOPCItemProperties {
public:
    OPCItemProperties() = default;
    virtual ~OPCItemProperties() = default;
    OPCItemProperties(const OPCItemProperties&) = delete;
    OPCItemProperties& operator=(const OPCItemProperties&) = delete;

    HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                                       LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
    HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                                VARIANT** ppvData, HRESULT** ppErrors) override;
    // No property of a leaf is an item of its own: every id gets OPC_E_INVALID_PID.
    HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                            LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
