#pragma once
// The class factory of the server object, one static instance per process.

#include <windows.h>
#include <unknwn.h>

#include <atomic>

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

class FerroxFactory : public IClassFactory {
public:
    // The process-wide instance; its count starts at 1 and never reaches 0.
    static FerroxFactory& instance();

    FerroxFactory() = default;
    virtual ~FerroxFactory() = default;
    FerroxFactory(const FerroxFactory&) = delete;
    FerroxFactory& operator=(const FerroxFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Aggregation is refused. A new server object, queried for riid, running once handed out.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    // Counts on the COM server process once the factory serves an out-of-process server. An
    // unlock releases only a lock that a client took, never the server's own reference.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

    void setRegisteredWithCom(bool registered) noexcept { registeredWithCom_ = registered; }
    bool registeredWithCom() const noexcept { return registeredWithCom_; }

private:
    std::atomic<LONG> refCount_{1};
    std::atomic<bool> registeredWithCom_{false};
    std::atomic<LONG> clientLocks_{0};
};

} // namespace fxl::opc

#pragma GCC diagnostic pop
