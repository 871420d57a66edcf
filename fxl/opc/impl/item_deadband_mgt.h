/*
 * Declares the client's access to per-item dead bands, which are kept in the group's items rather
 * than in this class.
 */
#pragma once
// IOPCItemDeadbandMgt of a group: each item's dead band, stored and answered.

#include <windows.h>

#include "fxl/opc/group/group_base.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

// GroupBase is a virtual base, so a group class that combines several such interface classes
// shares one set of items, one lock and one removed_ flag.
class ItemDeadBandMgt : public IOPCItemDeadbandMgt, public virtual GroupBase {
public:
    HRESULT STDMETHODCALLTYPE SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband,
                                              HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband,
                                              HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
