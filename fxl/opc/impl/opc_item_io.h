#pragma once
// IOPCItemIO of the server object: reads and writes of leaves by their full ids, without a
// group. Values come from the leaves; nothing reaches a device.

#include <windows.h>

#include "fxl/opc/server/ferrox_base.h"
#include "idl/opcda.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc::impl {

class OPCItemIO : public IOPCItemIO {
public:
    explicit OPCItemIO(FerroxBase& base) : base_(base) {}
    virtual ~OPCItemIO() = default;
    OPCItemIO(const OPCItemIO&) = delete;
    OPCItemIO& operator=(const OPCItemIO&) = delete;

    // The max ages are not used: the leaves always hold the latest value.
    HRESULT STDMETHODCALLTYPE Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
                                   WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                                       HRESULT** ppErrors) override;

private:
    FerroxBase& base_;
};

} // namespace fxl::opc::impl

#pragma GCC diagnostic pop
