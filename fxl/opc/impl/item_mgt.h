/*
 * Declares the item side of a group. AddItems hands out the server handles by which the other
 * methods name items, so it comes first in a client's calls; CreateEnumerator lists what the group
 * holds at that moment.
 */
#pragma once
// IOPCItemMgt of a group: adding, checking, removing and changing its items.

#include <windows.h>

#include "fxl/opc/group/group_base.h"
#include "idl/opcda.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

// Items, lock and removed_ flag come from the virtual base GroupBase, so the class holds no state
// of its own.
class ItemMgt : public IOPCItemMgt, public virtual GroupBase {
public:
    HRESULT STDMETHODCALLTYPE AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                                       HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                            OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                             HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                               HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                           HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

private:
    // Shared body of AddItems and ValidateItems, so that both judge an entry by the same checks.
    // With add false, the group's items stay unchanged.
    HRESULT addOrValidate(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppResults, HRESULT** ppErrors,
                          bool add);
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
