/*
 * Gives a COM server connection points that hold one client sink each, and lets a sink be
 * disconnected while other threads are calling it. Advise stores the sink under the point's lock.
 * A caller then takes a SinkCall from call(), marks it with begin() on the thread that makes the
 * call, and lets it go by reset(). Each taken call is entered in the point's shared in-flight
 * table, and Unadvise first removes the sink, then waits on that table. The container owns the
 * points and finds them by interface id.
 */
#include "fxl/opc/com/connection_point.h"
#include "fxl/os/win32/condition_variable.h"

#include <olectl.h>

#include <atomic>
#include <map>

namespace fxl::opc {

// The calls taken from one point and not yet let go, each with the logical thread id of the
// thread that makes it (GUID_NULL until it begins).
struct SinkCall::InFlight {
    os::win32::SrwLock lock;
    os::win32::ConditionVariable ended;
    std::map<std::uint64_t, GUID> calls;
    std::uint64_t last = 0;

    // Ids count up from 1, so the 0 that a reset or moved-from SinkCall holds matches no entry.
    std::uint64_t enter()
    {
        std::lock_guard guard(lock);
        calls.emplace(++last, GUID_NULL);
        return last;
    }
    void leave(std::uint64_t id) noexcept
    {
        {
            std::lock_guard guard(lock);
            calls.erase(id);
        }
        ended.notify_all();
    }
    // Until every call in flight is one of `self`'s.
    void waitForOthers(const GUID& self)
    {
        std::unique_lock guard(lock);
        // Calls of the caller's own logical thread are skipped: a client that calls Unadvise from
        // inside a callback would otherwise wait for itself. A GUID_NULL entry always blocks, even
        // when `self` is GUID_NULL too, since its thread is unknown.
        ended.wait(guard, [&] {
            for (const auto& [id, causality] : calls)
                if (causality == GUID_NULL || causality != self)
                    return false;
            return true;
        });
    }
};

namespace {

GUID logicalThreadId() noexcept
{
    GUID id = GUID_NULL;
    // On failure GUID_NULL makes waitForOthers exempt nothing.
    if (FAILED(::CoGetCurrentLogicalThreadId(&id)))
        id = GUID_NULL;
    return id;
}

} // namespace

// Moving leaves `other.calls_` null, so the entry is left once, by the new holder.
SinkCall::SinkCall(SinkCall&& other) noexcept
    : calls_(std::move(other.calls_)), sink_(std::move(other.sink_)), id_(other.id_)
{
    other.id_ = 0;
}

SinkCall& SinkCall::operator=(SinkCall&& other) noexcept
{
    if (this != &other) {
        // Lets go of the call held so far; its entry would otherwise stay in the table and block
        // Unadvise forever.
        reset();
        calls_ = std::move(other.calls_);
        sink_ = std::move(other.sink_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void SinkCall::begin() noexcept
{
    if (!calls_)
        return;
    const GUID self = logicalThreadId();
    std::lock_guard guard(calls_->lock);
    const auto found = calls_->calls.find(id_);
    if (found != calls_->calls.end())
        found->second = self;
}

void SinkCall::reset() noexcept
{
    // The sink goes first: its Release may reach the client, which an Unadvise waits for too.
    sink_.reset();
    if (calls_)
        calls_->leave(id_);
    calls_.reset();
    id_ = 0;
}

// The container is kept as a plain reference, not counted: it owns this point and must outlive it.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer& container, const IID& iid)
    : container_(container), iid_(iid), inFlight_(std::make_shared<SinkCall::InFlight>())
{
}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT STDMETHODCALLTYPE ConnectionPoint::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionInterface(IID* pIID)
{
    if (!pIID)
        return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC)
{
    if (!ppCPC)
        return E_POINTER;
    *ppCPC = &container_;
    container_.AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie)
{
    if (!pdwCookie || !pUnkSink)
        return E_POINTER;
    *pdwCookie = 0;
    return comBoundary([&] {
        if (isConnected())
            return CONNECT_E_ADVISELIMIT;
        // The sink's QueryInterface may reach the client: outside the lock.
        ComPtr<IUnknown> sink;
        HRESULT hr = pUnkSink->QueryInterface(iid_, sink.putVoid());
        if (FAILED(hr))
            return hr;
        if (!sink)
            return E_NOINTERFACE;
        // One counter serves all points. After 0xFFFFFFFF it wraps to 0, which the loop skips,
        // because 0 means no connection.
        static std::atomic<DWORD> cookies{0};
        DWORD cookie = ++cookies;
        while (cookie == 0)
            cookie = ++cookies;
        {
            std::lock_guard lock(lock_);
            // Checked again, since another Advise may have connected while QueryInterface ran
            // unlocked. The loser's sink is released when the lambda ends, after the lock is gone.
            if (connection_.sink)
                hr = CONNECT_E_ADVISELIMIT;
            else
                connection_ = {std::move(sink), cookie};
        }
        if (FAILED(hr))
            return hr;
        *pdwCookie = cookie;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD dwCookie)
{
    ComPtr<IUnknown> released;
    {
        // The lock ends before the wait below, so a callback still running can use this point
        // without a deadlock.
        std::lock_guard lock(lock_);
        if (!connection_.sink || dwCookie != connection_.cookie)
            return CONNECT_E_NOCONNECTION;
        released = std::move(connection_.sink);
        connection_ = {};
    }
    // A client may free its sink once this returns: no call to it may still run.
    inFlight_->waitForOthers(logicalThreadId());
    // The sink's Release may reach the client: outside the lock.
    released.reset();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::EnumConnections(IEnumConnections** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    return E_NOTIMPL;
}

SinkCall ConnectionPoint::call() const
{
    SinkCall taken;
    std::lock_guard lock(lock_);
    if (!connection_.sink)
        return taken;
    // Entered while `lock_` is held: Unadvise either finds this call in the table or has already
    // removed the sink, and then the result is empty. The lock order is `lock_`, then the table's
    // lock.
    taken.id_ = inFlight_->enter();
    taken.calls_ = inFlight_;
    taken.sink_ = connection_.sink;
    return taken;
}

// Only a snapshot; call() decides whether there is a sink to call.
bool ConnectionPoint::isConnected() const
{
    std::lock_guard lock(lock_);
    return connection_.sink && connection_.cookie != 0;
}

HRESULT STDMETHODCALLTYPE ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    return comBoundary([&] {
        std::vector<ComPtr<IConnectionPoint>> list;
        for (const auto& p : points_)
            list.emplace_back(p.get());
        return EnumConnectionPoints::create(std::move(list), IID_IEnumConnectionPoints,
                                            reinterpret_cast<void**>(ppEnum));
    });
}

HRESULT STDMETHODCALLTYPE ConnectionPointContainer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    if (!ppCP)
        return E_POINTER;
    *ppCP = nullptr;
    ConnectionPoint* p = findPoint(riid);
    if (!p)
        return CONNECT_E_NOCONNECTION;
    p->AddRef();
    *ppCP = p;
    return S_OK;
}

// `points_` has no lock here or in the lookups, so add points before other threads use the
// container. With a duplicate iid, findPoint gives the first one added.
void ConnectionPointContainer::addConnectionPoint(const IID& iid)
{
    points_.push_back(std::make_unique<ConnectionPoint>(*this, iid));
}

// The pointer is borrowed, without a reference; FindConnectionPoint adds one for its client.
ConnectionPoint* ConnectionPointContainer::findPoint(const IID& iid) const noexcept
{
    for (const auto& p : points_)
        if (p->iid() == iid)
            return p.get();
    return nullptr;
}

} // namespace fxl::opc
