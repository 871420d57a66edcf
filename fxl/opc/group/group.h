#pragma once
// An OPC group: one COM identity over its interface parts, living in COM task memory and
// destroyed by its last Release. Its clients and its group manager hold references.
//

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "fxl/com_ptr.h"
#include "fxl/opc/com/com_object.h"
#include "fxl/opc/com/live_objects.h"
#include "fxl/opc/group/group_base.h"
#include "fxl/opc/impl/async_io.h"
#include "fxl/opc/impl/group_state_mgt.h"
#include "fxl/opc/impl/item_deadband_mgt.h"
#include "fxl/opc/impl/item_mgt.h"
#include "fxl/opc/impl/sync_io.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

class Group final : public impl::GroupStateMgt,
                    public impl::ItemMgt,
                    public impl::SyncIO,
                    public impl::AsyncIO,
                    public impl::ItemDeadBandMgt,
                    public TaskMemObject {
public:
    // A new group holding one reference for the caller; std::bad_alloc when memory is short.
    static ComPtr<Group> create(std::wstring name);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // A new, inactive group with this group's settings and copies of its items; unnamed.
    ComPtr<Group> clone();

    IUnknown* unknown() noexcept { return static_cast<IOPCGroupStateMgt2*>(this); }

    // Groups alive in this process.
    static long liveObjects() noexcept;
    // Cuts every group of the process off from its clients (CoDisconnectObject).
    static std::size_t disconnectAll() noexcept;
    // The group of this identity (its IUnknown) is kept for the life of the process.
    static void keep(IUnknown* identity) noexcept;

private:
    explicit Group(std::wstring name);
    ~Group() override;

    IUnknown* identity() noexcept override { return unknown(); }

    std::atomic<LONG> refCount_{0};
};

} // namespace fxl::opc

#pragma GCC diagnostic pop
