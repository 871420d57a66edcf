/*
 * Builds and frees the property records a client receives in task memory. Filling reports a bad
 * property in its own entry but raises std::bad_alloc when memory runs out. The records are zeroed
 * before they are filled, so a half-filled one can be freed by the same code as a complete one.
 */
#include "fxl/opc/impl/item_property_records.h"

#include <new>

#include "fxl/opc/address_space/properties.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

namespace fxl::opc::impl {

namespace {

template <class T>
T* allocOrThrow(std::size_t count)
{
    T* p = os::win32::com::allocArray<T>(count);
    if (!p)
        throw std::bad_alloc();
    return p;
}

wchar_t* copyOrThrow(std::wstring_view text)
{
    wchar_t* p = os::win32::com::allocString(text);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void freeItemProperties(OPCITEMPROPERTIES& record) noexcept
{
    if (record.pItemProperties) {
        // Entries not yet filled hold null strings and an empty VARIANT, for which these calls do
        // nothing.
        for (DWORD i = 0; i < record.dwNumProperties; ++i) {
            OPCITEMPROPERTY& p = record.pItemProperties[i];
            ::CoTaskMemFree(p.szItemID);
            ::CoTaskMemFree(p.szDescription);
            ::VariantClear(&p.vValue);
        }
        ::CoTaskMemFree(record.pItemProperties);
    }
    // Zeroing drops the freed pointers, so a second call on the same record does nothing.
    record = OPCITEMPROPERTIES{};
}

ItemPropertiesArray::ItemPropertiesArray(std::size_t count)
    : records_(allocOrThrow<OPCITEMPROPERTIES>(count)), count_(count)
{
}

ItemPropertiesArray::~ItemPropertiesArray()
{
    if (!records_)
        return;
    for (std::size_t i = 0; i < count_; ++i)
        freeItemProperties(records_[i]);
    ::CoTaskMemFree(records_);
}

OPCITEMPROPERTIES* ItemPropertiesArray::release() noexcept
{
    OPCITEMPROPERTIES* r = records_;
    // The null pointer tells the destructor that the caller now owns the array.
    records_ = nullptr;
    return r;
}

HRESULT fillItemProperties(address_space::Tag& tag, std::wstring_view itemId, bool withValues,
                           const std::vector<DWORD>& ids, OPCITEMPROPERTIES& record)
{
    std::vector<DWORD> available;
    if (ids.empty())
        tag.getAvailableProperties(available);
    const std::vector<DWORD>& wanted = ids.empty() ? available : ids;

    // Zeroed first, so that if the allocation on the next line throws, the record holds no stray
    // pointer. The count is set once the array exists.
    record = OPCITEMPROPERTIES{};
    record.pItemProperties = allocOrThrow<OPCITEMPROPERTY>(wanted.size());
    record.dwNumProperties = static_cast<DWORD>(wanted.size());
    HRESULT result = S_OK;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        OPCITEMPROPERTY& p = record.pItemProperties[i];
        const DWORD id = wanted[i];
        // Id 0 is in no table either: refused like the ids above the available ones.
        if (!tag.isAvailableProperty(id)) {
            p.hrErrorID = OPC_E_INVALID_PID;
            result = S_FALSE;
            continue;
        }
        p.dwPropertyID = id;
        p.vtDataType = address_space::getPropertyType(id);
        p.szDescription = copyOrThrow(address_space::getPropertyDescription(id));
        p.szItemID = copyOrThrow(itemId);
        if (withValues) {
            p.hrErrorID = tag.getProperty(id, &p.vValue);
            // Lack of memory ends the whole call, while other failures stay with their property
            // and turn the result into S_FALSE.
            if (p.hrErrorID == E_OUTOFMEMORY)
                throw std::bad_alloc();
            if (FAILED(p.hrErrorID))
                result = S_FALSE;
        }
    }
    record.hrErrorID = result;
    return result;
}

} // namespace fxl::opc::impl
