#pragma once
// IOPCBrowse of the server object: one branch per call, in pages with continuation points,
// and item properties by id or with the browsed elements.

#include <windows.h>

#include "fxl/opc/server/ferrox_base.h"
#include "idl/opcda.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class BrowseImpl : public IOPCBrowse {
public:
    explicit BrowseImpl(FerroxBase& base) : base_(base) {}
    virtual ~BrowseImpl() = default;
    BrowseImpl(const BrowseImpl&) = delete;
    BrowseImpl& operator=(const BrowseImpl&) = delete;

    HRESULT STDMETHODCALLTYPE GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                            DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                            OPCITEMPROPERTIES** ppItemProperties) override;
    // Leaves the shared browse position on the browsed branch.
    HRESULT STDMETHODCALLTYPE Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                                     OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter,
                                     LPWSTR szVendorFilter, BOOL bReturnAllProperties, BOOL bReturnPropertyValues,
                                     DWORD dwPropertyCount, DWORD* pdwPropertyIDs, BOOL* pbMoreElements,
                                     DWORD* pdwCount, OPCBROWSEELEMENT** ppBrowseElements) override;

private:
    FerroxBase& base_;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
