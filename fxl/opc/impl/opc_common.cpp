/*
 * Keeps a client's locale and name for the server object and turns error codes into text in that
 * locale. The locale is a single atomic value, while the name is a string and needs nameLock_.
 */
#include "fxl/opc/impl/opc_common.h"

#include <algorithm>
#include <iterator>

#include "fxl/opc/com/com_object.h"
#include "fxl/opc/server/error_string.h"
#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

HRESULT STDMETHODCALLTYPE OPCCommon::SetLocaleID(LCID dwLcid)
{
    // An id outside the list is refused, and the current locale stays.
    if (std::find(std::begin(availableLocales), std::end(availableLocales), dwLcid) == std::end(availableLocales))
        return E_INVALIDARG;
    localeId_ = dwLcid;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OPCCommon::GetLocaleID(LCID* pdwLcid)
{
    if (!pdwLcid)
        return E_INVALIDARG;
    *pdwLcid = localeId_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OPCCommon::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid)
{
    if (!pdwCount || !pdwLcid)
        return E_INVALIDARG;
    *pdwCount = 0;
    *pdwLcid = nullptr;
    constexpr std::size_t count = std::size(availableLocales);
    LCID* ids = os::win32::com::allocArray<LCID>(count);
    // The outputs were cleared above, so a failed allocation leaves a count of 0 and a null list.
    if (!ids)
        return E_OUTOFMEMORY;
    std::copy(std::begin(availableLocales), std::end(availableLocales), ids);
    *pdwLcid = ids;
    *pdwCount = static_cast<DWORD>(count);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OPCCommon::GetErrorString(HRESULT dwError, LPWSTR* ppString)
{
    if (!ppString)
        return E_INVALIDARG;
    *ppString = nullptr;
    return comBoundary([&] { return getErrorString(dwError, localeId_, ppString); });
}

HRESULT STDMETHODCALLTYPE OPCCommon::SetClientName(LPCWSTR szName)
{
    if (!szName)
        return E_INVALIDARG;
    return comBoundary([&] {
        std::wstring name(szName);
        // The copy was made before locking, and name is declared before the lock, so the old
        // string swapped into it is freed after the unlock.
        std::lock_guard lock(nameLock_);
        clientName_.swap(name);
        return S_OK;
    });
}

std::wstring OPCCommon::clientName() const
{
    // The returned copy is made while the lock is still held.
    std::lock_guard lock(nameLock_);
    return clientName_;
}

} // namespace fxl::opc::impl
