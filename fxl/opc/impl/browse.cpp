/*
 * Answers browse and property queries from the process's address space, with results in task
 * memory that the client frees. Browse resolves the branch, finds where the page starts, collects
 * the matching children plus one look-ahead, then copies them out with their properties. The ID of
 * the look-ahead child becomes the continuation point, so no paging state is kept between calls.
 * Results stay in owning arrays until nothing can fail any more, and only then pass to the client.
 */
#include "fxl/opc/impl/browse.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/impl/item_property_records.h"
#include "fxl/opc/names/match_pattern.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

namespace {

using address_space::AddressSpace;
using address_space::Tag;
using address_space::TagPtr;

// ids may be null only when count is 0; both callers reject the other case first.
std::vector<DWORD> propertyIds(DWORD count, const DWORD* ids)
{
    return count ? std::vector<DWORD>(ids, ids + count) : std::vector<DWORD>();
}

// Browse elements in task memory, freed with everything they hold unless released.
class ElementArray {
public:
    // Throws when out of memory, so it must be built inside comBoundary: no exception may leave a
    // COM method.
    explicit ElementArray(std::size_t count) : elements_(os::win32::com::allocArray<OPCBROWSEELEMENT>(count)), count_(count)
    {
        if (!elements_)
            throw std::bad_alloc();
    }
    ~ElementArray()
    {
        if (!elements_)
            return;
        // Also runs over a half-filled array, after a string copy has thrown. Elements not reached
        // yet must therefore hold null pointers, which CoTaskMemFree ignores.
        for (std::size_t i = 0; i < count_; ++i) {
            ::CoTaskMemFree(elements_[i].szName);
            ::CoTaskMemFree(elements_[i].szItemID);
            freeItemProperties(elements_[i].ItemProperties);
        }
        ::CoTaskMemFree(elements_);
    }
    ElementArray(const ElementArray&) = delete;
    ElementArray& operator=(const ElementArray&) = delete;
    OPCBROWSEELEMENT& operator[](std::size_t i) noexcept { return elements_[i]; }
    // Leaves null behind, which makes the destructor return early; the client now owns the array
    // and its strings.
    OPCBROWSEELEMENT* release() noexcept { return std::exchange(elements_, nullptr); }

private:
    OPCBROWSEELEMENT* elements_;
    std::size_t count_;
};

wchar_t* copyOrThrow(std::wstring_view text)
{
    wchar_t* p = os::win32::com::allocString(text);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Replaces the client's continuation point (its memory passes to us) with `next`.
void replaceContinuationPoint(LPWSTR* point, std::wstring_view next)
{
    // The copy comes first: if it throws, the client's old string is still in place and still
    // valid.
    wchar_t* copy = copyOrThrow(next);
    ::CoTaskMemFree(*point);
    *point = copy;
}

} // namespace

HRESULT STDMETHODCALLTYPE BrowseImpl::GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                                    DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                                    OPCITEMPROPERTIES** ppItemProperties)
{
    if (ppItemProperties)
        *ppItemProperties = nullptr;
    if (!pszItemIDs || !ppItemProperties || dwItemCount == 0 || (dwPropertyCount && !pdwPropertyIDs))
        return E_INVALIDARG;
    return comBoundary([&] {
        const AddressSpace& space = AddressSpace::getInstance();
        const std::vector<DWORD> ids = propertyIds(dwPropertyCount, pdwPropertyIDs);
        ItemPropertiesArray records(dwItemCount);
        HRESULT result = S_OK;
        // A bad ID marks only its own record and turns the result into S_FALSE; the other items
        // are still filled in. For one good and one unknown ID the client gets two records, the
        // second with OPC_E_UNKNOWNITEMID.
        for (DWORD i = 0; i < dwItemCount; ++i) {
            const LPCWSTR id = pszItemIDs[i];
            if (!id || !*id) {
                records[i].hrErrorID = OPC_E_INVALIDITEMID;
                result = S_FALSE;
                continue;
            }
            TagPtr tag;
            // Only the lookup is guarded, so an exception from fillItemProperties is not mistaken
            // for an unknown item.
            try {
                tag = space.getTag(id);
            } catch (const ::fxl::Exception&) {
                records[i].hrErrorID = OPC_E_UNKNOWNITEMID;
                result = S_FALSE;
                continue;
            }
            if (fillItemProperties(*tag, id, bReturnPropertyValues == TRUE, ids, records[i]) != S_OK)
                result = S_FALSE;
        }
        *ppItemProperties = records.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE BrowseImpl::Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint,
                                             DWORD dwMaxElementsReturned, OPCBROWSEFILTER dwBrowseFilter,
                                             LPWSTR szElementNameFilter, LPWSTR, BOOL bReturnAllProperties,
                                             BOOL bReturnPropertyValues, DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                             BOOL* pbMoreElements, DWORD* pdwCount,
                                             OPCBROWSEELEMENT** ppBrowseElements)
{
    // Cleared one by one, since any of these pointers may be null itself. pbMoreElements stays
    // FALSE from here on: further elements are announced by a non-empty continuation point.
    if (pbMoreElements)
        *pbMoreElements = FALSE;
    if (pdwCount)
        *pdwCount = 0;
    if (ppBrowseElements)
        *ppBrowseElements = nullptr;
    if (!pbMoreElements || !pdwCount || !ppBrowseElements || !pszContinuationPoint ||
        dwBrowseFilter < OPC_BROWSE_FILTER_ALL || dwBrowseFilter > OPC_BROWSE_FILTER_ITEMS ||
        (dwPropertyCount && !pdwPropertyIDs))
        return E_INVALIDARG;
    return comBoundary([&] {
        const AddressSpace& space = AddressSpace::getInstance();
        TagPtr branch;
        try {
            branch = space.getBranch(szItemID ? szItemID : L"");
        } catch (const ::fxl::Exception&) {
            return OPC_E_UNKNOWNITEMID;
        }
        {
            // The lock covers only the shared position. The rest works on the local branch, so
            // another call moving the position cannot disturb this page. The position has moved
            // even if the continuation point is rejected below.
            std::lock_guard lock(base_.positionLock);
            base_.browsePosition = branch;
        }

        const std::wstring point = *pszContinuationPoint ? *pszContinuationPoint : L"";
        if (!point.empty() && !space.isExistTag(point))
            return OPC_E_INVALIDCONTINUATIONPOINT;

        // Leaves first, then branches.
        std::vector<bool> kinds;
        // false stands for leaves and true for branches. OPC_BROWSE_FILTER_ALL passes both tests
        // and gives {false, true}; the other two filters give one kind each.
        if (dwBrowseFilter != OPC_BROWSE_FILTER_BRANCHES)
            kinds.push_back(false);
        if (dwBrowseFilter != OPC_BROWSE_FILTER_ITEMS)
            kinds.push_back(true);

        // Looks for a child of the wanted kinds before the name filter applies. A branch with none
        // is a complete, empty answer with S_OK, while children that all fail the name filter lead
        // to S_FALSE further down.
        bool any = false;
        for (bool kind : kinds)
            branch->visitChildren(kind, {}, [&](const TagPtr&) {
                any = true;
                return false;
            });
        if (!any) {
            replaceContinuationPoint(pszContinuationPoint, {});
            return S_OK;
        }

        // The page starts at the continuation point, which must be one of the records.
        std::size_t firstKind = 0;
        if (!point.empty()) {
            TagPtr start;
            try {
                start = branch->getTag(point);
            } catch (const ::fxl::Exception&) {
                return OPC_E_INVALIDCONTINUATIONPOINT;
            }
            // Finds the pass the point belongs to. With {false, true} and a point naming a branch,
            // firstKind becomes 1 and the leaves, already delivered, are skipped. If only items
            // are wanted, such a point matches no kind and is invalid.
            while (firstKind < kinds.size() && kinds[firstKind] != start->isBranch())
                ++firstKind;
            if (firstKind == kinds.size())
                return OPC_E_INVALIDCONTINUATIONPOINT;
        }

        const LPCWSTR filter = szElementNameFilter && *szElementNameFilter ? szElementNameFilter : nullptr;
        // A maximum of 0 means no limit.
        const std::size_t limit = dwMaxElementsReturned ? dwMaxElementsReturned : SIZE_MAX;
        std::vector<TagPtr> page;
        TagPtr next;
        for (std::size_t k = firstKind; k < kinds.size() && !next; ++k) {
            // Only the first pass starts at the point; a later kind starts from its beginning.
            branch->visitChildren(kinds[k], k == firstKind ? std::wstring_view(point) : std::wstring_view(),
                                  [&](const TagPtr& child) {
                                      if (filter && !matchPattern(child->getShortID(), filter, true))
                                          return true;
                                      // Reached only by a child that passed the filter, so a point
                                      // is handed out only when something follows. With limit 2,
                                      // leaves a and b and branch c, the page is a and b, next is
                                      // c, and the following call starts at c.
                                      if (page.size() == limit) {
                                          next = child;
                                          return false;
                                      }
                                      page.push_back(child);
                                      return true;
                                  });
        }
        if (page.empty()) {
            replaceContinuationPoint(pszContinuationPoint, {});
            return S_FALSE;
        }

        ElementArray elements(page.size());
        for (std::size_t i = 0; i < page.size(); ++i) {
            elements[i].szName = copyOrThrow(page[i]->getShortID());
            elements[i].szItemID = copyOrThrow(page[i]->getID());
            elements[i].dwFlagValue = page[i]->isBranch() ? OPC_BROWSE_HASCHILDREN : OPC_BROWSE_ISITEM;
        }

        HRESULT result = S_OK;
        // Properties are filled for leaves only; a branch keeps the record it was allocated with.
        if (bReturnAllProperties || dwPropertyCount) {
            const std::vector<DWORD> ids = propertyIds(dwPropertyCount, pdwPropertyIDs);
            for (std::size_t i = 0; i < page.size(); ++i) {
                if (page[i]->isBranch())
                    continue;
                OPCITEMPROPERTIES& record = elements[i].ItemProperties;
                try {
                    if (fillItemProperties(*page[i], page[i]->getID(), bReturnPropertyValues == TRUE, ids, record) !=
                        S_OK)
                        result = S_FALSE;
                } catch (const std::bad_alloc&) {
                    // The element goes out without its properties.
                    freeItemProperties(record);
                    // Set after the record is freed so that the error code stays in it. The
                    // array's destructor may free the same record again, so freeing must leave no
                    // stale pointers.
                    record.hrErrorID = E_OUTOFMEMORY;
                    result = S_FALSE;
                }
            }
        }

        // This is the last step that can throw, so it precedes the outputs: on failure the client
        // keeps its old point and sees a count of 0 and no array.
        replaceContinuationPoint(pszContinuationPoint, next ? std::wstring_view(next->getID()) : std::wstring_view());
        *pdwCount = static_cast<DWORD>(page.size());
        *ppBrowseElements = elements.release();
        return result;
    });
}

} // namespace fxl::opc::impl
