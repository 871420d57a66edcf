/*
 * Manages the items of a group for a COM client. Adding and validating share one loop that looks
 * each id up in the address space and builds a result and an error per entry; adding also stores a
 * GroupItem in items_, keyed by its server handle. The later calls name items by that handle and
 * go through handleBatch with a callback per item. The enumerator works on records copied under
 * guard_, so later changes to the group do not reach it.
 */
#include "fxl/opc/impl/item_mgt.h"

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/address_space/properties.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/server/ferrox_base.h"
#include "fxl/opc/impl/batch.h"
#include "fxl/opc/impl/enum_opc_item_attributes.h"
#include "fxl/opc/group/server_handle_counter.h"
#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

using address_space::AddressSpace;
using os::win32::com::allocArray;
using os::win32::com::TaskMem;

namespace {

// Accepts 1 (TRUE) and -1 (VARIANT_TRUE); any other value, 2 for instance, makes the item
// inactive.
bool isTrue(BOOL value) noexcept
{
    return value == 1 || value == -1;
}

} // namespace

HRESULT ItemMgt::addOrValidate(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppResults,
                               HRESULT** ppErrors, bool add)
{
    if (removed_)
        return E_FAIL;
    // Whichever output pointers exist are cleared before the refusal, so the caller does not free
    // a stale pointer.
    if (!pItemArray || !ppResults || !ppErrors) {
        if (ppResults)
            *ppResults = nullptr;
        if (ppErrors)
            *ppErrors = nullptr;
        return E_INVALIDARG;
    }
    *ppResults = nullptr;
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        // Both arrays free themselves on an early exit and are released to the client at the end,
        // once the loop has filled them.
        TaskMem<OPCITEMRESULT> results(allocArray<OPCITEMRESULT>(dwCount));
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!results || !errors)
            return E_OUTOFMEMORY;
        const AddressSpace& space = AddressSpace::getInstance();
        HRESULT result = S_OK;
        std::lock_guard lock(guard_);
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMDEF& def = pItemArray[i];
            HRESULT hr = S_OK;
            address_space::TagPtr leaf;
            // The first failing check decides the code: a missing id, then an id with no leaf,
            // then a bad type. The lookup has to come before the type check because its leaf is
            // used below.
            if (!def.szItemID || !*def.szItemID)
                hr = OPC_E_INVALIDITEMID;
            else if (!(leaf = space.findLeaf(def.szItemID)))
                hr = OPC_E_UNKNOWNITEMID;
            else if (!address_space::isValidType(def.vtRequestedDataType))
                hr = OPC_E_BADTYPE;
            errors.get()[i] = hr;
            // A bad entry turns the overall result into S_FALSE, and the loop goes on. With three
            // entries and an unknown second id, the first and third are still added.
            if (FAILED(hr)) {
                result = S_FALSE;
                continue;
            }
            OPCITEMRESULT& r = results.get()[i];
            r.vtCanonicalDataType = leaf->getCanonicalDataType();
            r.dwAccessRights = leaf->getAccessRights();
            // Validation stores no item. The handle it reports is a fresh number from the counter
            // and is not a key in items_.
            if (!add) {
                r.hServer = ServerHandleCounter::next();
                continue;
            }
            auto item = std::make_unique<GroupItem>();
            item->clientHandle = def.hClient;
            item->itemId = def.szItemID;
            item->accessPath = def.szAccessPath ? def.szAccessPath : L"";
            item->active = isTrue(def.bActive);
            item->requestedDataType = def.vtRequestedDataType;
            // The leaf is moved away here, so its type and access rights had to be read above.
            item->resolvedTo(std::move(leaf));
            r.hServer = item->serverHandle();
            // std::move is just a cast, so the item is still whole when serverHandle() is read,
            // whichever argument is evaluated first.
            items_.emplace(item->serverHandle(), std::move(item));
        }
        *ppResults = results.release();
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE ItemMgt::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                                            HRESULT** ppErrors)
{
    return addOrValidate(dwCount, pItemArray, ppAddResults, ppErrors, true);
}

HRESULT STDMETHODCALLTYPE ItemMgt::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL,
                                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors)
{
    return addOrValidate(dwCount, pItemArray, ppValidationResults, ppErrors, false);
}

HRESULT STDMETHODCALLTYPE ItemMgt::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors)
{
    // Declared outside the batch so that the removed items and their requests are destroyed after
    // handleBatch has returned.
    std::vector<GroupItemPtr> removed;
    std::vector<AsyncRequestPtr> dropped;
    auto link = server();
    const HRESULT hr = handleBatch(*this, dwCount, phServer, true, ppErrors, [&](GroupItem& item, DWORD) {
        // The item's requests are withdrawn while it is still in items_.
        if (link)
            link->with([&](FerroxBase& s) {
                auto gone = s.requestManager.removeItem(item.serverHandle());
                dropped.insert(dropped.end(), gone.begin(), gone.end());
            });
        const auto found = items_.find(item.serverHandle());
        // Ownership moves to the local list before the erase, which keeps the callback's item
        // reference valid.
        removed.push_back(std::move(found->second));
        items_.erase(found);
        return S_OK;
    });
    return hr;
}

HRESULT STDMETHODCALLTYPE ItemMgt::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                                  HRESULT** ppErrors)
{
    return handleBatch(*this, dwCount, phServer, true, ppErrors, [&](GroupItem& item, DWORD) {
        item.active = isTrue(bActive);
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE ItemMgt::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                                    HRESULT** ppErrors)
{
    // The null test is passed as an argument, leaving the refusal to handleBatch; the callback
    // indexes phClient and relies on it.
    return handleBatch(*this, dwCount, phServer, phClient != nullptr, ppErrors,
                       [&](GroupItem& item, DWORD i) {
                           item.clientHandle = phClient[i];
                           return S_OK;
                       });
}

HRESULT STDMETHODCALLTYPE ItemMgt::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                                HRESULT** ppErrors)
{
    return handleBatch(*this, dwCount, phServer, pRequestedDatatypes != nullptr, ppErrors,
                       [&](GroupItem& item, DWORD i) {
                           // A bad type fails this entry alone, and the item keeps its former
                           // requested type.
                           if (!address_space::isValidType(pRequestedDatatypes[i]))
                               return OPC_E_BADTYPE;
                           item.requestedDataType = pRequestedDatatypes[i];
                           return S_OK;
                       });
}

HRESULT STDMETHODCALLTYPE ItemMgt::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk)
{
    if (removed_)
        return E_FAIL;
    if (!ppUnk || riid != IID_IEnumOPCItemAttributes) {
        if (ppUnk)
            *ppUnk = nullptr;
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    return comBoundary([&] {
        std::vector<EnumOPCItemAttributes::Record> records;
        {
            std::lock_guard lock(guard_);
            // An empty group gives S_FALSE and a null pointer. S_FALSE passes SUCCEEDED, so a
            // caller has to test for it or for null before using the enumerator.
            if (items_.empty())
                return S_FALSE;
            const AddressSpace& space = AddressSpace::getInstance();
            records.reserve(items_.size());
            for (const auto& [handle, item] : items_) {
                EnumOPCItemAttributes::Record r;
                r.accessPath = item->accessPath;
                r.itemId = item->itemId;
                r.active = item->active;
                r.clientHandle = item->clientHandle;
                r.serverHandle = handle;
                r.requestedDataType = item->requestedDataType;
                address_space::TagPtr tag;
                try {
                    tag = space.getTag(item->itemId);
                } catch (const Exception&) {
                    // The leaf has left the address space: the one the item already uses.
                    try {
                        tag = item->leaf();
                    } catch (const Exception&) {
                    }
                }
                // If neither lookup gave a tag, the record keeps its defaults: no access rights
                // and VT_EMPTY. The item is listed all the same.
                if (tag) {
                    r.accessRights = tag->getAccessRights();
                    r.canonicalDataType = tag->getCanonicalDataType();
                }
                records.push_back(std::move(r));
            }
        }
        // Runs after guard_ has been released, since the records are copies that no longer depend
        // on items_.
        return EnumOPCItemAttributes::create(std::move(records), riid, reinterpret_cast<void**>(ppUnk));
    });
}

} // namespace fxl::opc::impl
