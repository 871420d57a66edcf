#pragma once
// The state that all interface parts of one group share: its settings, its item table, its
// data-callback connection point and the update scan.
//
// Lock order: the group manager's lock, then `guard`, then the connection point's lock. No lock
// is held while the client is called: callbacks are built under `guard` as a DataChange and sent
// after it is released.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/group/callback_arrays.h"
#include "fxl/opc/group/callback_pool.h"
#include "fxl/opc/com/connection_point.h"
#include "fxl/opc/group/group_item.h"
#include "fxl/opc/group/item_table.h"
#include "fxl/opc/group/server_handle_counter.h"
#include "fxl/opc/group/server_link.h"
#include "idl/opc_error.h"
#include "idl/opcda.h"

// COM interfaces have no virtual destructor: objects end through their own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace fxl::opc {

// One OnDataChange call, ready to be made without any lock held.
struct DataChange {
    // Counted in flight on the group's data-callback point until the change is let go.
    SinkCall sink;
    DWORD transactionId = 0;
    OPCHANDLE clientGroup = 0;
    CallbackArrays arrays;

    void send() noexcept;
};

class GroupBase : public ServerHandleCounter, public ConnectionPointContainer {
public:

    explicit GroupBase(std::wstring name = std::wstring());
    ~GroupBase() override;
    GroupBase(const GroupBase&) = delete;
    GroupBase& operator=(const GroupBase&) = delete;

    // --- fields read without the group's lock ---------------------------------------------
    std::wstring name() const;
    void setName(std::wstring name);
    OPCHANDLE clientHandle() const noexcept { return clientHandle_; }
    bool isActive() const noexcept { return active_; }
    bool isEnabled() const noexcept { return enabled_; }
    void setEnabled(bool enabled) noexcept { enabled_ = enabled; }
    bool isRemoved() const noexcept { return removed_; }
    // Left its manager: every OPC method answers E_FAIL from now on.
    void markRemoved() noexcept { removed_ = true; }
    DWORD updateRate() const noexcept { return updateRate_; }
    // When the last callback or activation was, on the steady clock (address_space::steadyNow).
    std::uint64_t lastUpdate() const noexcept { return lastUpdate_; }
    // True when an active group's scan is due at `now`, one update period after the last one
    // was (or after its activation), and its previous callback has returned; the schedule then
    // moves on by one period, or starts again from now when it fell a whole period behind.
    // Called by the update thread without the group's lock.
    bool takeDue(std::uint64_t now) noexcept;

    void setServer(std::shared_ptr<ServerLink> link);
    // Null when the group has none.
    std::shared_ptr<ServerLink> server() const;

    // --- under the group's lock -----------------------------------------------------------
    std::unique_lock<std::mutex> lock() { return std::unique_lock(guard_); }
    // The client's sink on the data-callback point, for one call; empty when nobody is advised.
    SinkCall callback() const;
    bool isConnected() const;

    // fn(GroupItem&, index) for every handle found in the item table; its result, or
    // OPC_E_INVALIDHANDLE for an unknown handle (or an item whose leaf is gone), goes to
    // errors[index]. S_FALSE when any entry failed. With the group's lock held.
    template <class Fn>
    HRESULT forEachItem(DWORD count, const OPCHANDLE* handles, HRESULT* errors, Fn&& fn)
    {
        HRESULT result = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            const auto found = items_.find(handles[i]);
            HRESULT hr = OPC_E_INVALIDHANDLE;
            if (found != items_.end()) {
                try {
                    hr = fn(*found->second, i);
                } catch (const address_space::Tag::NotExistTag&) {
                    hr = OPC_E_INVALIDHANDLE;
                }
            }
            errors[i] = hr;
            if (FAILED(hr))
                result = S_FALSE;
        }
        return result;
    }

    // One slot per server handle: client handle, value (the item's cache for OPC_DS_CACHE,
    // else fresh from the leaf), quality and time stamp, or OPC_E_INVALIDHANDLE for a handle
    // that is not in the table. False when memory is short. With the group's lock held.
    bool buildItemValues(const std::vector<OPCHANDLE>& serverHandles, DWORD source, CallbackArrays& out);
    // The items of the table that are active, in handle order. With the group's lock held.
    std::vector<GroupItem*> activeItems() const;
    // A data change for these items (none: a keep-alive) to the advised sink, each item then
    // counted as reported; nothing when no sink is advised or memory is short. With the group's
    // lock held.
    std::optional<DataChange> makeDataChange(const std::vector<GroupItem*>& items, DWORD transactionId,
                                             DWORD source);

    // The update scan, run when the group is due. Sends the items whose leaf has a new time stamp
    // and the keep-alive. The call to the client runs on the callback pool, so a slow client holds
    // up nothing but this group; the group is not scanned again until it returns.
    void onUpdate() noexcept;

protected:
    // Copies the settings, the items (under new handles) and the server of `source`; inactive.
    void copyFrom(GroupBase& source);
    // Inactive to active: the active items at once, and lastUpdate now. With the lock held.
    std::optional<DataChange> activate();
    // The group as a COM object, for the delivery's reference.
    virtual IUnknown* identity() noexcept = 0;

    mutable std::mutex guard_;
    ItemTable items_;

    std::atomic<OPCHANDLE> clientHandle_{0};
    std::atomic<bool> active_{false};
    std::atomic<bool> enabled_{true};
    std::atomic<bool> removed_{false};
    std::atomic<DWORD> updateRate_{500};
    std::atomic<LONG> timeBias_{0};
    std::atomic<float> percentDeadband_{0.0f};
    std::atomic<DWORD> localeId_{0};
    std::atomic<DWORD> keepAlive_{0};
    std::atomic<std::uint64_t> lastUpdate_;
    // When the last scan was due.
    std::atomic<std::uint64_t> scheduled_;

private:
    void scan();
    // Slot i of `out` from `item`: its cache for OPC_DS_CACHE, else fresh from the leaf.
    static void fillValue(GroupItem& item, DWORD i, DWORD source, CallbackArrays& out);
    void deliver(DataChange change);

    mutable std::mutex nameLock_;
    std::wstring name_;
    std::shared_ptr<ServerLink> server_;

    std::shared_ptr<CallbackPool> callbacks_;
    std::atomic<bool> delivering_{false};
};

} // namespace fxl::opc

#pragma GCC diagnostic pop
