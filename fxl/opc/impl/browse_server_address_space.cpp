/*
 * Lets a client walk the address space through a position kept in the shared FerroxBase, the same
 * one that the newer Browse call moves. ChangeBrowsePosition sets it, and the listing and ID calls
 * read it, so their answers depend on the calls before them. Each access takes positionLock, and
 * names are copied out under it so that filtering and creating the enumerator need no lock.
 * Exceptions from tag lookups become E_INVALIDARG.
 */
#include "fxl/opc/impl/browse_server_address_space.h"

#include <string>
#include <vector>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/com/enumerator.h"
#include "fxl/opc/names/match_pattern.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"

namespace fxl::opc::impl {

namespace {

using address_space::AddressSpace;
using address_space::TagPtr;

// The id of a child of `branch` named `name`.
std::wstring childId(const TagPtr& branch, LPCWSTR name)
{
    // A branch with an empty ID adds no prefix, or the child's ID would begin with a delimiter.
    // With the delimiter \".\", \"Pump\" under \"Plant\" gives \"Plant.Pump\", and under an
    // unnamed branch just \"Pump\".
    if (branch->getID().empty())
        return name;
    return branch->getID() + branch->getDelimiter() + name;
}

} // namespace

HRESULT STDMETHODCALLTYPE BrowseServerAddressSpace::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType)
{
    if (!pNameSpaceType)
        return E_INVALIDARG;
    *pNameSpaceType = OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE BrowseServerAddressSpace::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                                         LPCWSTR szString)
{
    return comBoundary([&] {
        // Held for the whole move, because position is a reference to the shared one and the new
        // value is worked out from the old.
        std::lock_guard lock(base_.positionLock);
        TagPtr& position = base_.browsePosition;
        try {
            switch (dwBrowseDirection) {
            case OPC_BROWSE_UP: {
                // The root is the upper end: going up from it fails and leaves the position there.
                if (position == base_.browseRoot)
                    return E_FAIL;
                TagPtr parent = position->getParent();
                if (!parent)
                    return E_FAIL;
                position = std::move(parent);
                return S_OK;
            }
            case OPC_BROWSE_DOWN:
                if (!szString || !*szString)
                    return E_INVALIDARG;
                // getBranch takes the full ID, not the bare name. If it throws, the assignment
                // never happens and the old position stays.
                position = position->getBranch(childId(position, szString));
                return S_OK;
            case OPC_BROWSE_TO:
                // A null or empty string leads back to the root, whereas OPC_BROWSE_DOWN rejects
                // it.
                if (!szString || !*szString)
                    position = base_.browseRoot;
                else
                    position = AddressSpace::getInstance().getBranch(szString);
                return S_OK;
            default:
                return E_INVALIDARG;
            }
        } catch (const ::fxl::Exception&) {
            return E_INVALIDARG;
        }
    });
}

HRESULT STDMETHODCALLTYPE BrowseServerAddressSpace::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                                                     LPCWSTR szFilterCriteria, VARTYPE,
                                                                     DWORD dwAccessRightsFilter,
                                                                     LPENUMSTRING* ppIEnumString)
{
    // Only the readable (1) and writeable (2) bits may be set: 0 to 3 pass, 4 is rejected. The
    // type check also matters to the switch below, whose default case can then only be OPC_FLAT.
    if (dwBrowseFilterType < OPC_BRANCH || dwBrowseFilterType > OPC_FLAT ||
        (dwAccessRightsFilter & ~DWORD{OPC_READABLE | OPC_WRITEABLE}) != 0)
        return E_INVALIDARG;
    if (!ppIEnumString)
        return E_POINTER;
    *ppIEnumString = nullptr;
    return comBoundary([&] {
        std::vector<std::wstring> names;
        {
            std::lock_guard lock(base_.positionLock);
            switch (dwBrowseFilterType) {
            case OPC_BRANCH:
                base_.browsePosition->browseBranches(names);
                break;
            case OPC_LEAF:
                base_.browsePosition->browseLeaves(names, dwAccessRightsFilter);
                break;
            default:
                // The flat list covers the whole address space and ignores the browse position.
                AddressSpace::getInstance().getAllLeafIDs(names, dwAccessRightsFilter);
                break;
            }
        }
        if (szFilterCriteria && *szFilterCriteria) {
            // The filter sees what the listing returned: names for branches and leaves, but IDs
            // for the flat list.
            std::erase_if(names, [&](const std::wstring& name) { return !matchPattern(name, szFilterCriteria, true); });
        }
        // Must be read before names is moved into the enumerator.
        const bool none = names.empty();
        const HRESULT hr = EnumString::create(std::move(names), IID_IEnumString, reinterpret_cast<void**>(ppIEnumString));
        if (FAILED(hr))
            return hr;
        // An empty list still yields an enumerator the client must release; S_FALSE only tells
        // that it holds nothing.
        return none ? S_FALSE : S_OK;
    });
}

HRESULT STDMETHODCALLTYPE BrowseServerAddressSpace::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID)
{
    if (szItemID)
        *szItemID = nullptr;
    if (!szItemDataID || !szItemID)
        return E_INVALIDARG;
    return comBoundary([&] {
        std::wstring id;
        {
            std::lock_guard lock(base_.positionLock);
            const TagPtr& position = base_.browsePosition;
            // An empty name asks for the ID of the current branch itself.
            if (!*szItemDataID) {
                id = position->getID();
            } else {
                const std::wstring candidate = childId(position, szItemDataID);
                const AddressSpace& space = AddressSpace::getInstance();
                try {
                    if (!space.isExistTag(candidate))
                        return E_INVALIDARG;
                    // The answer is the tag's own ID rather than the candidate built from the
                    // client's text.
                    id = space.getTag(candidate)->getID();
                } catch (const ::fxl::Exception&) {
                    return E_INVALIDARG;
                }
            }
        }
        *szItemID = os::win32::com::allocString(id);
        return *szItemID ? S_OK : E_OUTOFMEMORY;
    });
}

// Access paths are not offered, but the output is still nulled so that the client has no stray
// pointer to release.
HRESULT STDMETHODCALLTYPE BrowseServerAddressSpace::BrowseAccessPaths(LPCWSTR, LPENUMSTRING* ppIEnumString)
{
    if (ppIEnumString)
        *ppIEnumString = nullptr;
    return E_NOTIMPL;
}

} // namespace fxl::opc::impl
