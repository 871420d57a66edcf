#pragma once
// Connection points of a COM object: IConnectionPointContainer as a part of the owning
// object, each IConnectionPoint a member of it that counts on the owner. A point takes one sink.

#include <windows.h>
#include <ocidl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/com/enumerator.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

struct Connection {
    ComPtr<IUnknown> sink;
    DWORD cookie = 0;
};

// The advised sink of a point, taken for one call to it. The point counts the call as in flight
// from the moment it is taken until it is let go, and Unadvise waits for it.
class SinkCall {
public:
    struct InFlight;

    SinkCall() noexcept = default;
    SinkCall(SinkCall&& other) noexcept;
    SinkCall& operator=(SinkCall&& other) noexcept;
    SinkCall(const SinkCall&) = delete;
    SinkCall& operator=(const SinkCall&) = delete;
    ~SinkCall() { reset(); }

    explicit operator bool() const noexcept { return static_cast<bool>(sink_); }
    // The sink, already queried for the point's interface.
    template <class Interface>
    Interface* as() const noexcept
    {
        return static_cast<Interface*>(static_cast<void*>(sink_.raw()));
    }
    // On the thread that calls the sink, right before the call: an Unadvise that the sink makes
    // from inside that call (it carries this thread's logical thread id) does not wait for it.
    void begin() noexcept;
    void reset() noexcept;

private:
    friend class ConnectionPoint;

    std::shared_ptr<InFlight> calls_;
    ComPtr<IUnknown> sink_;
    std::uint64_t id_ = 0;
};

class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer& container, const IID& iid);
    virtual ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return container_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return container_.Release(); }

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    // Returns once no call through the point is in flight, but for those of the calling logical
    // thread (an Unadvise from inside the sink's own callback).
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
    // E_NOTIMPL with a null enumerator: across processes this platform's proxy of
    // IEnumConnections::Next gives no count and a wrong result.
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

    const IID& iid() const noexcept { return iid_; }
    // The sink advised now, for one call made without any lock held; empty when none is.
    SinkCall call() const;
    bool isConnected() const;

private:
    IConnectionPointContainer& container_;
    const IID iid_;
    mutable std::mutex lock_;
    Connection connection_;
    const std::shared_ptr<SinkCall::InFlight> inFlight_;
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
