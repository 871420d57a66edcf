/*
 * Hands out server objects through one static class factory. CreateInstance builds an object,
 * queries it for the requested interface and turns exceptions into result codes, so that none
 * crosses the COM boundary. LockServer mirrors client locks on COM's process-wide count, but only
 * while the factory is marked as registered.
 */
#include "fxl/opc/server/ferrox_factory.h"

#include <objbase.h>

#include <new>

#include "fxl/com_ptr.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox.h"

namespace fxl::opc {

FerroxFactory& FerroxFactory::instance()
{
    static FerroxFactory factory;
    return factory;
}

HRESULT STDMETHODCALLTYPE FerroxFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (riid == IID_IClassFactory || riid == IID_IUnknown) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE FerroxFactory::AddRef()
{
    return static_cast<ULONG>(++refCount_);
}

ULONG STDMETHODCALLTYPE FerroxFactory::Release()
{
    const LONG n = --refCount_;
    // The static instance does not come from new and must not be deleted, even if surplus releases
    // bring its count to 0.
    if (n == 0 && this != &instance())
        delete this;
    return static_cast<ULONG>(n > 0 ? n : 0);
}

HRESULT STDMETHODCALLTYPE FerroxFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // The server object cannot delegate to an outer object, whatever riid asks for.
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    try {
        Ferrox* object = new (std::nothrow) Ferrox;
        if (!object)
            return E_OUTOFMEMORY;
        // Holding one reference: a failed query destroys the object.
        ComPtr<IOPCCommon> holder(static_cast<IOPCCommon*>(object));
        // The count goes from 0 to 1 with holder and to 2 with a successful query, then back to 1,
        // the client's.
        const HRESULT hr = object->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr))
            object->markRunning();
        return hr;
    } catch (const address_space::AddressSpace::NotFinalConstruct&) {
        // Start-up has not made the address space ready: the server cannot serve yet.
        return E_UNEXPECTED;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE FerroxFactory::LockServer(BOOL fLock)
{
    if (!registeredWithCom_)
        return S_OK;
    if (fLock) {
        ++clientLocks_;
        ::CoAddRefServerProcess();
        return S_OK;
    }
    LONG locks = clientLocks_.load();
    // A failed exchange reloads locks, and a successful one leaves the old value in it. With one
    // lock held it ends as 1 and COM's count is released; a further unlock reads 0 and releases
    // nothing.
    while (locks > 0 && !clientLocks_.compare_exchange_weak(locks, locks - 1)) {
    }
    if (locks > 0)
        ::CoReleaseServerProcess();
    return S_OK;
}

} // namespace fxl::opc
