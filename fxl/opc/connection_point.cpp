/*
 * Keeps the sinks that clients advise, each with a cookie, and lets clients find the points of a
 * container. FindConnectionPoint or EnumConnectionPoints leads to a point; Advise stores a sink
 * there and Unadvise takes it out by its cookie. The point's lock guards its sinks and the next
 * cookie. The container's list of points is read without a lock, so points must not be added while
 * clients can reach it.
 */
#include "fxl/opc/connection_point.h"

#include <olectl.h>

#include <algorithm>

namespace fxl::opc {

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
    if (!pdwCookie)
        return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink)
        return E_POINTER;
    return comBoundary([&] {
        ComPtr<IUnknown> sink;
        // Queried before the lock is taken, as this calls into the client. The stored pointer is
        // the one for this point's own interface, and any failure to get it becomes
        // CONNECT_E_CANNOTCONNECT.
        if (FAILED(pUnkSink->QueryInterface(iid_, sink.putVoid())) || !sink)
            return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(lock_);
        // The cookie moves on only after push_back: if that throws, no number is used up and
        // *pdwCookie stays 0. With nextCookie_ at 7, this sink gets 7 and the next one 8.
        connections_.push_back({std::move(sink), nextCookie_});
        *pdwCookie = nextCookie_++;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD dwCookie)
{
    ComPtr<IUnknown> released;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Connection& c) { return c.cookie == dwCookie; });
        // Also the answer to a second Unadvise with the same cookie, since the first erased the
        // entry.
        if (it == connections_.end())
            return CONNECT_E_NOCONNECTION;
        released = std::move(it->sink);
        connections_.erase(it);
    }
    // The sink's Release may reach the client: outside the lock.
    released.reset();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::EnumConnections(IEnumConnections** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    return comBoundary([&] {
        return EnumConnections::create(connections(), IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
    });
}

std::vector<Connection> ConnectionPoint::connections() const
{
    // Gives a copy, so the caller can go through the sinks without the lock; a later Advise or
    // Unadvise does not change it.
    std::lock_guard lock(lock_);
    return connections_;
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

void ConnectionPointContainer::addConnectionPoint(const IID& iid)
{
    points_.push_back(std::make_unique<ConnectionPoint>(*this, iid));
}

ConnectionPoint* ConnectionPointContainer::findPoint(const IID& iid) const noexcept
{
    // The first match wins, and the pointer carries no reference of its own: FindConnectionPoint
    // adds one before handing it out.
    for (const auto& p : points_)
        if (p->iid() == iid)
            return p.get();
    return nullptr;
}

} // namespace fxl::opc
