#pragma once
// Connection points of a COM object: IConnectionPointContainer as a part of the owning
// object, each IConnectionPoint a member of it that counts on the owner. A point takes one sink.

#include <windows.h>
#include <ocidl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/com/enumerator.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer& container, const IID& iid) noexcept
        : container_(container), iid_(iid)
    {
    }
    virtual ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return container_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return container_.Release(); }

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

    const IID& iid() const noexcept { return iid_; }
    // The sink advised now, already queried for iid(), or null; call it without any lock held.
    ComPtr<IUnknown> sink() const;
    // The same as a list of none or one connection.
    std::vector<Connection> connections() const;
    bool isConnected() const;

private:
    IConnectionPointContainer& container_;
    const IID iid_;
    mutable std::mutex lock_;
    Connection connection_;
};

// The container part of a COM object; the owner answers IUnknown for it.
class ConnectionPointContainer : public IConnectionPointContainer {
public:
    ConnectionPointContainer() = default;
    virtual ~ConnectionPointContainer() = default;
    ConnectionPointContainer(const ConnectionPointContainer&) = delete;
    ConnectionPointContainer& operator=(const ConnectionPointContainer&) = delete;

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // Adds the connection point for iid; only during the owner's construction.
    void addConnectionPoint(const IID& iid);
    // Null when there is none for iid.
    ConnectionPoint* findPoint(const IID& iid) const noexcept;

private:
    std::vector<std::unique_ptr<ConnectionPoint>> points_;
};

} // namespace fxl::opc

#pragma GCC diagnostic pop
