/*
 * Answers property queries on items named by their full ids, which are looked up in the
 * AddressSpace singleton. Each method clears its outputs, refuses bad arguments, and only then
 * does the lookup and the allocations inside comBoundary. Results are built in guards that own the
 * task memory. Ownership passes to the caller after the last step that can fail, so an early
 * return hands out nothing and frees what was built. The object keeps no state of its own, so the
 * calls need no order.
 */
#include "fxl/opc/impl/opc_item_properties.h"

#include <utility>
#include <vector>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/address_space/properties.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

namespace {

using address_space::AddressSpace;
using address_space::TagPtr;
using os::win32::com::allocArray;
using os::win32::com::TaskMem;

// A task-memory array of `count` strings that frees them all unless released.
struct StringArray {
    explicit StringArray(std::size_t n) : strings(allocArray<LPWSTR>(n)), count(n) {}
    ~StringArray()
    {
        // Null after a failed allocation, and after std::exchange has moved the array to the
        // caller: then nothing is freed.
        if (!strings)
            return;
        // Runs over the full count, not just the filled part, so it relies on allocArray
        // delivering null pointers. If string 2 of 5 fails, entries 2 to 4 reach CoTaskMemFree as
        // null, which it ignores.
        for (std::size_t i = 0; i < count; ++i)
            ::CoTaskMemFree(strings[i]);
        ::CoTaskMemFree(strings);
    }
    StringArray(const StringArray&) = delete;
    StringArray& operator=(const StringArray&) = delete;
    LPWSTR* strings;
    std::size_t count;
};

// A task-memory array of VARIANTs that clears them all unless released.
struct VariantArray {
    explicit VariantArray(std::size_t n) : values(allocArray<VARIANT>(n)), count(n) {}
    ~VariantArray()
    {
        if (!values)
            return;
        // VariantClear frees what a value owns, such as a BSTR, before the block itself goes.
        // Entries not yet written must already read as VT_EMPTY.
        for (std::size_t i = 0; i < count; ++i)
            ::VariantClear(&values[i]);
        ::CoTaskMemFree(values);
    }
    VariantArray(const VariantArray&) = delete;
    VariantArray& operator=(const VariantArray&) = delete;
    VARIANT* values;
    std::size_t count;
};

// Outputs are cleared even when the call is refused.
template <class T>
void clear(T** out) noexcept
{
    if (out)
        *out = nullptr;
}

} // namespace

HRESULT STDMETHODCALLTYPE OPCItemProperties::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                                                      DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                                                      VARTYPE** ppvtDataTypes)
{
    if (pdwCount)
        *pdwCount = 0;
    clear(ppPropertyIDs);
    clear(ppDescriptions);
    clear(ppvtDataTypes);
    if (!szItemID || !pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes)
        return E_INVALIDARG;
    if (!*szItemID)
        return OPC_E_INVALIDITEMID;
    return comBoundary([&] {
        const AddressSpace& space = AddressSpace::getInstance();
        // A branch is a known id without properties: the call succeeds with count 0 and null
        // arrays, as cleared above.
        if (space.isExistBranch(szItemID))
            return S_OK;
        TagPtr tag;
        try {
            tag = space.getTag(szItemID);
        } catch (const ::fxl::Exception&) {
            return OPC_E_UNKNOWNITEMID;
        }
        std::vector<DWORD> available;
        tag->getAvailableProperties(available);
        const std::size_t n = available.size();
        TaskMem<DWORD> ids(allocArray<DWORD>(n));
        StringArray descriptions(n);
        TaskMem<VARTYPE> types(allocArray<VARTYPE>(n));
        // The guards free whichever of the three arrays was allocated.
        if (!ids || !descriptions.strings || !types)
            return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < n; ++i) {
            ids.get()[i] = available[i];
            types.get()[i] = address_space::getPropertyType(available[i]);
            descriptions.strings[i] = os::win32::com::allocString(address_space::getPropertyDescription(available[i]));
            // One missing description fails the whole call; the strings copied so far go with the
            // guard.
            if (!descriptions.strings[i])
                return E_OUTOFMEMORY;
        }
        *ppPropertyIDs = ids.release();
        *ppDescriptions = std::exchange(descriptions.strings, nullptr);
        *ppvtDataTypes = types.release();
        *pdwCount = static_cast<DWORD>(n);
        // Nothing can fail between the last string copy and here, so the caller gets all three
        // arrays and the count, or none of them.
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE OPCItemProperties::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                                               VARIANT** ppvData, HRESULT** ppErrors)
{
    clear(ppvData);
    clear(ppErrors);
    if (!szItemID || !ppvData || !ppErrors || dwCount == 0 || !pdwPropertyIDs)
        return E_INVALIDARG;
    if (!*szItemID)
        return OPC_E_INVALIDITEMID;
    return comBoundary([&] {
        TagPtr leaf;
        try {
            leaf = AddressSpace::getInstance().getLeaf(szItemID);
        } catch (const ::fxl::Exception&) {
            return OPC_E_UNKNOWNITEMID;
        }
        VariantArray values(dwCount);
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!values.values || !errors)
            return E_OUTOFMEMORY;
        HRESULT result = S_OK;
        for (DWORD i = 0; i < dwCount; ++i) {
            const HRESULT hr = leaf->getProperty(pdwPropertyIDs[i], &values.values[i]);
            // Lack of memory ends the call and drops both arrays; any other failure concerns just
            // this property and is kept in its entry.
            if (hr == E_OUTOFMEMORY)
                return E_OUTOFMEMORY;
            errors.get()[i] = hr;
            // Any code but S_OK, even another success code, turns the overall result to S_FALSE.
            // With three ids of which the second fails, the caller still gets all three entries
            // and finds that failure in errors[1].
            if (hr != S_OK)
                result = S_FALSE;
        }
        *ppvData = std::exchange(values.values, nullptr);
        *ppErrors = errors.release();
        return result;
    });
}

HRESULT STDMETHODCALLTYPE OPCItemProperties::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                                           LPWSTR** ppszNewItemIDs, HRESULT** ppErrors)
{
    clear(ppszNewItemIDs);
    clear(ppErrors);
    if (!szItemID || !ppszNewItemIDs || !ppErrors || dwCount == 0 || !pdwPropertyIDs)
        return E_INVALIDARG;
    if (!*szItemID)
        return OPC_E_INVALIDITEMID;
    return comBoundary([&] {
        try {
            // The leaf itself is not used: the lookup serves to tell an unknown item id from a
            // known one.
            AddressSpace::getInstance().getLeaf(szItemID);
        } catch (const ::fxl::Exception&) {
            return OPC_E_UNKNOWNITEMID;
        }
        TaskMem<LPWSTR> ids(allocArray<LPWSTR>(dwCount));
        TaskMem<HRESULT> errors(allocArray<HRESULT>(dwCount));
        if (!ids || !errors)
            return E_OUTOFMEMORY;
        for (DWORD i = 0; i < dwCount; ++i)
            errors.get()[i] = OPC_E_INVALID_PID;
        *ppszNewItemIDs = ids.release();
        *ppErrors = errors.release();
        // Both arrays are handed over although no id was found, since S_FALSE tells the caller to
        // look at the errors.
        return S_FALSE;
    });
}

} // namespace fxl::opc::impl
