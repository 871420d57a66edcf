#pragma once
// IOPCBrowseServerAddressSpace of the server object: a browse position moved up, down and
// to a branch, and names of the branches and leaves there (or of every leaf) as a string
// enumerator.

#include <windows.h>

#include "fxl/opc/server/ferrox_base.h"
#include "idl/opcda.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class BrowseServerAddressSpace : public IOPCBrowseServerAddressSpace {
public:
    explicit BrowseServerAddressSpace(FerroxBase& base) : base_(base) {}
    virtual ~BrowseServerAddressSpace() = default;
    BrowseServerAddressSpace(const BrowseServerAddressSpace&) = delete;
    BrowseServerAddressSpace& operator=(const BrowseServerAddressSpace&) = delete;

    HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                               VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                               LPENUMSTRING* ppIEnumString) override;
    HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override;

private:
    FerroxBase& base_;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
