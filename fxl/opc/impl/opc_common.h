#pragma once
// IOPCCommon of the server object: locale and client name.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "idl/opccomn.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class OPCCommon : public IOPCCommon {
public:
    // The accepted locale ids, in the order QueryAvailableLocaleIDs lists them.
    static constexpr LCID availableLocales[] = {1033, 9, LOCALE_SYSTEM_DEFAULT, LOCALE_USER_DEFAULT, 0,
                                                LOCALE_INVARIANT};

    OPCCommon() = default;
    virtual ~OPCCommon() = default;
    OPCCommon(const OPCCommon&) = delete;
    OPCCommon& operator=(const OPCCommon&) = delete;

    HRESULT STDMETHODCALLTYPE SetLocaleID(LCID dwLcid) override;
    HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* pdwLcid) override;
    HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
    HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
    HRESULT STDMETHODCALLTYPE SetClientName(LPCWSTR szName) override;

    std::wstring clientName() const;

private:
    std::atomic<LCID> localeId_{0};
    mutable std::mutex nameLock_;
    std::wstring clientName_;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
