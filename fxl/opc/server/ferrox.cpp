/*
 * Builds, counts and ends the COM object behind a client connection. The constructor refuses to
 * run before the address space is ready, then sets the browse start and enters the object in the
 * shutdown list and the live-object registry; the destructor stops the threads and then undoes
 * both entries. QueryInterface and the reference count tie the interface parts into one identity,
 * and the static methods work through the registry.
 */
#include "fxl/opc/server/ferrox.h"

#include "fxl/opc/server/shutdown_notice.h"

#include "fxl/opc/address_space/address_space.h"
#include "idl/opccomn.h"

namespace fxl::opc {

namespace {

LiveObjects& live()
{
    // Allocated once and never deleted, so objects that end during static destruction can still
    // leave the registry.
    static auto* objects = new LiveObjects;
    return *objects;
}

// Runs before the parts are built, so that a refused construction builds nothing.
FerroxBase& requireAddressSpace(FerroxBase& base)
{
    using address_space::AddressSpace;
    if (!AddressSpace::getInstance().isFinalConstructed())
        throw AddressSpace::NotFinalConstruct(FXL_AT(L"fxl::opc::Ferrox::Ferrox"));
    return base;
}

} // namespace

Ferrox::Ferrox()
    : FerroxBase(), impl::OPCCommon(), impl::OPCServer(requireAddressSpace(*this)),
      impl::BrowseServerAddressSpace(shared()), impl::BrowseImpl(shared()), impl::OPCItemIO(shared())
{
    browseRoot = address_space::AddressSpace::getInstance().getRoot();
    browsePosition = browseRoot;
    addConnectionPoint(IID_IOPCShutdown);
    enterShutdownList(*this);
    live().enter(static_cast<IOPCCommon*>(this), refCount_);
}

// ~FerroxBase calls close() again after this, so closing twice has to work.
Ferrox::~Ferrox()
{
    // The object's threads end before it counts as gone.
    close();
    leaveShutdownList(*this);
    live().leave(static_cast<IOPCCommon*>(this));
}

long Ferrox::liveObjects() noexcept
{
    return live().size();
}

std::size_t Ferrox::disconnectAll() noexcept
{
    return live().disconnectAll();
}

void Ferrox::keep(IUnknown* identity) noexcept
{
    live().keep(identity);
}

void Ferrox::endKeptThreads() noexcept
{
    try {
        // The cast goes through IOPCCommon because that is the base QueryInterface hands out as
        // IUnknown; several bases contain an IUnknown, and another path would give a wrong
        // address.
        for (IUnknown* identity : live().kept())
            static_cast<Ferrox*>(static_cast<IOPCCommon*>(identity))->close();
    } catch (...) {
        // Short of memory: the threads end with the process.
    }
}

HRESULT STDMETHODCALLTYPE Ferrox::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IOPCCommon || riid == IID_IUnknown)
        *ppv = static_cast<IOPCCommon*>(this);
    else if (riid == IID_IOPCServer)
        *ppv = static_cast<IOPCServer*>(this);
    else if (riid == IID_IOPCItemProperties)
        *ppv = static_cast<IOPCItemProperties*>(this);
    else if (riid == IID_IOPCBrowseServerAddressSpace)
        *ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
    else if (riid == IID_IConnectionPointContainer)
        *ppv = static_cast<IConnectionPointContainer*>(this);
    else if (riid == IID_IOPCBrowse)
        *ppv = static_cast<IOPCBrowse*>(this);
    else if (riid == IID_IOPCItemIO)
        *ppv = static_cast<IOPCItemIO*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE Ferrox::AddRef()
{
    return static_cast<ULONG>(++refCount_);
}

ULONG STDMETHODCALLTYPE Ferrox::Release()
{
    // The count is kept in a local because the object no longer exists after the delete.
    const LONG n = --refCount_;
    if (n == 0)
        delete this;
    return static_cast<ULONG>(n);
}

} // namespace fxl::opc
