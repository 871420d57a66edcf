/*
 * Gives a group its COM identity: creation, reference counting, interface lookup and a
 * process-wide register of live groups. Construction enters the group in the register and
 * destruction takes it out under the same IUnknown pointer.
 */
#include "fxl/opc/group/group.h"

#include <ocidl.h>

#include <new>

namespace fxl::opc {

namespace {

LiveObjects& live()
{
    // Allocated once and not deleted, so a group released late during process exit still finds the
    // register.
    static auto* objects = new LiveObjects;
    return *objects;
}

} // namespace

ComPtr<Group> Group::create(std::wstring name)
{
    auto* group = new (std::nothrow) Group(std::move(name));
    if (!group)
        throw std::bad_alloc();
    return ComPtr<Group>(group);
}

Group::Group(std::wstring name) : GroupBase(std::move(name))
{
    // refCount_ is already initialised here, since members are constructed before the body runs.
    live().enter(unknown(), refCount_);
}

Group::~Group()
{
    live().leave(unknown());
}

long Group::liveObjects() noexcept
{
    return live().size();
}

std::size_t Group::disconnectAll() noexcept
{
    return live().disconnectAll();
}

void Group::keep(IUnknown* identity) noexcept
{
    live().keep(identity);
}

ComPtr<Group> Group::clone()
{
    ComPtr<Group> copy = create(std::wstring());
    copy->copyFrom(*this);
    return copy;
}

HRESULT STDMETHODCALLTYPE Group::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // IUnknown must give the same pointer on every query, so it goes through the same base as
    // unknown().
    if (riid == IID_IUnknown || riid == IID_IOPCGroupStateMgt || riid == IID_IOPCGroupStateMgt2)
        *ppv = static_cast<IOPCGroupStateMgt2*>(this);
    else if (riid == IID_IOPCItemMgt)
        *ppv = static_cast<IOPCItemMgt*>(this);
    else if (riid == IID_IOPCSyncIO || riid == IID_IOPCSyncIO2)
        *ppv = static_cast<IOPCSyncIO2*>(this);
    else if (riid == IID_IOPCAsyncIO2 || riid == IID_IOPCAsyncIO3)
        *ppv = static_cast<IOPCAsyncIO3*>(this);
    else if (riid == IID_IOPCItemDeadbandMgt)
        *ppv = static_cast<IOPCItemDeadbandMgt*>(this);
    else if (riid == IID_IConnectionPointContainer)
        *ppv = static_cast<IConnectionPointContainer*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE Group::AddRef()
{
    return static_cast<ULONG>(++refCount_);
}

ULONG STDMETHODCALLTYPE Group::Release()
{
    // The count is kept in a local because the member is gone after the delete.
    const LONG n = --refCount_;
    if (n == 0)
        delete this;
    return static_cast<ULONG>(n);
}

} // namespace fxl::opc
