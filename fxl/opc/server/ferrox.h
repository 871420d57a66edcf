#pragma once
// The server object that each OPC client connection gets: one COM identity over its
// interface parts, living in COM task memory and destroyed by its last Release.

#include <windows.h>

#include <atomic>
#include <cstddef>

#include "fxl/opc/com/com_object.h"
#include "fxl/opc/com/connection_point.h"
#include "fxl/opc/com/live_objects.h"
#include "fxl/opc/server/ferrox_base.h"
#include "fxl/opc/impl/browse.h"
#include "fxl/opc/impl/browse_server_address_space.h"
#include "fxl/opc/impl/opc_common.h"
#include "fxl/opc/impl/opc_item_io.h"
#include "fxl/opc/impl/opc_item_properties.h"
#include "fxl/opc/impl/opc_server.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

class Ferrox final : private FerroxBase,
                     public impl::OPCCommon,
                     public impl::OPCServer,
                     public impl::OPCItemProperties,
                     public impl::BrowseServerAddressSpace,
                     public impl::BrowseImpl,
                     public impl::OPCItemIO,
                     public ConnectionPointContainer,
                     public TaskMemObject {
public:
    // Raises AddressSpace::NotFinalConstruct before the address space is final-constructed.
    // The reference count starts at 0.
    Ferrox();
    ~Ferrox() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    using impl::OPCServer::markRunning;

    // Server objects alive in this process.
    static long liveObjects() noexcept;
    // Cuts every server object of the process off from its clients (CoDisconnectObject).
    static std::size_t disconnectAll() noexcept;
    // The object of this identity (its IUnknown) is kept for the life of the process
    // (interface_keeper); endKeptThreads ends the threads of those kept.
    static void keep(IUnknown* identity) noexcept;
    static void endKeptThreads() noexcept;

private:
    FerroxBase& shared() noexcept { return *this; }

    std::atomic<LONG> refCount_{0};
};

} // namespace fxl::opc

#pragma GCC diagnostic pop
