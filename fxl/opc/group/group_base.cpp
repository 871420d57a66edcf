/*
 * Decides when a group's scan is due, collects the changed items and hands the callback to the
 * pool. The update thread asks takeDue, and onUpdate then runs scan, which builds a DataChange
 * under the group's lock and delivers it after releasing the lock. The delivering_ flag is set
 * under that lock and cleared once the client has returned, so one group has at most one scan
 * callback under way. Reads and data changes share fillValue, which turns a failure into the error
 * of a single slot.
 */
#include "fxl/opc/group/group_base.h"

#include <objbase.h>

#include <algorithm>

#include "fxl/opc/address_space/clock.h"
#include "idl/opc_error.h"

namespace fxl::opc {

using address_space::Tag;

namespace {

// Clock values are in units of 100 ns.
constexpr std::uint64_t ticksPerMillisecond = 10000;

} // namespace

void DataChange::send() noexcept
{
    if (!sink)
        return;
    sink.begin();
    arrays.onDataChange(*sink.as<IOPCDataCallback>(), transactionId, clientGroup, S_OK);
    sink.reset();
}

// scheduled_ is initialised from lastUpdate_, which works because lastUpdate_ is declared first.
GroupBase::GroupBase(std::wstring name)
    : lastUpdate_(address_space::steadyNow()), scheduled_(lastUpdate_.load()), name_(std::move(name)),
      callbacks_(CallbackPool::acquire())
{
    addConnectionPoint(IID_IOPCDataCallback);
}

GroupBase::~GroupBase() = default;

std::wstring GroupBase::name() const
{
    std::lock_guard lock(nameLock_);
    return name_;
}

void GroupBase::setName(std::wstring name)
{
    std::lock_guard lock(nameLock_);
    name_ = std::move(name);
}

void GroupBase::setServer(std::shared_ptr<ServerLink> link)
{
    std::lock_guard lock(nameLock_);
    server_ = std::move(link);
}

std::shared_ptr<ServerLink> GroupBase::server() const
{
    std::lock_guard lock(nameLock_);
    return server_;
}

SinkCall GroupBase::callback() const
{
    ConnectionPoint* point = findPoint(IID_IOPCDataCallback);
    return point ? point->call() : SinkCall();
}

bool GroupBase::isConnected() const
{
    ConnectionPoint* point = findPoint(IID_IOPCDataCallback);
    return point && point->isConnected();
}

// The slots start zero-filled, so a failed entry carries only its error and keeps client handle 0.
// A missing leaf or short memory spoils this slot and not the rest of the callback.
void GroupBase::fillValue(GroupItem& item, DWORD i, DWORD source, CallbackArrays& out)
{
    try {
        std::uint16_t quality = 0;
        const VARIANT* value = &item.cachedValue();
        if (source == OPC_DS_CACHE)
            quality = item.getQuality();
        else
            value = &item.readValue(&quality);
        const HRESULT hr = ::VariantCopy(&out.values[i], const_cast<VARIANT*>(value));
        out.errors[i] = hr;
        if (FAILED(hr))
            return;
        out.clientHandles[i] = item.clientHandle;
        out.qualities[i] = quality;
        // Read after readValue, which refreshes the item's time stamp together with its value.
        out.timeStamps[i] = item.timeStamp();
    } catch (const Tag::NotExistTag&) {
        out.errors[i] = OPC_E_INVALIDHANDLE;
    } catch (const std::bad_alloc&) {
        out.errors[i] = E_OUTOFMEMORY;
    }
}

bool GroupBase::buildItemValues(const std::vector<OPCHANDLE>& serverHandles, DWORD source, CallbackArrays& out)
{
    if (!out.allocate(static_cast<DWORD>(serverHandles.size()), true))
        return false;
    for (DWORD i = 0; i < out.count(); ++i) {
        const auto found = items_.find(serverHandles[i]);
        if (found == items_.end())
            out.errors[i] = OPC_E_INVALIDHANDLE;
        else
            fillValue(*found->second, i, source, out);
    }
    return true;
}

// The pointers belong to items_ and hold only while the group's lock is kept.
std::vector<GroupItem*> GroupBase::activeItems() const
{
    std::vector<GroupItem*> active;
    for (const auto& [handle, item] : items_)
        if (item->active)
            active.push_back(item.get());
    return active;
}

// The sink is fetched first, so without a client no item is marked as reported. An item whose slot
// failed is not marked either.
std::optional<DataChange> GroupBase::makeDataChange(const std::vector<GroupItem*>& items, DWORD transactionId,
                                                    DWORD source)
{
    DataChange change;
    change.sink = callback();
    if (!change.sink)
        return std::nullopt;
    change.transactionId = transactionId;
    change.clientGroup = clientHandle_;
    if (!change.arrays.allocate(static_cast<DWORD>(items.size()), true))
        return std::nullopt;
    for (DWORD i = 0; i < change.arrays.count(); ++i) {
        fillValue(*items[i], i, source, change.arrays);
        if (SUCCEEDED(change.arrays.errors[i]))
            items[i]->markReported();
    }
    return change;
}

std::optional<DataChange> GroupBase::activate()
{
    std::optional<DataChange> change;
    // The source 0 is not OPC_DS_CACHE, so the values are read fresh from the leaves.
    if (!items_.empty() && isConnected())
        if (const auto active = activeItems(); !active.empty())
            change = makeDataChange(active, 0, 0);
    // Restarting the schedule puts the first scan one full period after activation.
    lastUpdate_ = address_space::steadyNow();
    scheduled_ = lastUpdate_.load();
    return change;
}

bool GroupBase::takeDue(std::uint64_t now) noexcept
{
    if (!active_ || removed_ || delivering_)
        return false;
    // A rate of 0 is treated as 1 ms. The product is taken in 64 bits, so a large DWORD rate
    // cannot overflow it.
    const std::uint64_t period = std::uint64_t{std::max<DWORD>(updateRate_, 1)} * ticksPerMillisecond;
    const std::uint64_t last = scheduled_;
    // The first test keeps the unsigned subtraction from wrapping when the schedule was moved past
    // `now`.
    if (now < last || now - last < period)
        return false;
    // At 500 ms the period is 5,000,000 ticks. A scan taken at last + 5,200,000 moves the schedule
    // to last + 5,000,000, so the next is due 4,800,000 ticks later and lateness does not add up.
    // From 10,000,000 ticks on, the missed periods are skipped.
    scheduled_ = now - last >= 2 * period ? now : last + period;
    return true;
}

void GroupBase::onUpdate() noexcept
{
    // Tested again because the group may have been deactivated or removed since takeDue.
    if (!active_ || removed_)
        return;
    try {
        scan();
    } catch (...) {
        // Short of memory: this scan reports nothing.
    }
}

void GroupBase::scan()
{
    std::optional<DataChange> change;
    {
        std::lock_guard lock(guard_);
        // The previous callback has not returned yet: what changed meanwhile goes with the next.
        if (delivering_ || !isConnected())
            return;
        std::vector<GroupItem*> changed;
        for (const auto& [handle, item] : items_) {
            try {
                // A value that turns stale now has a new time stamp.
                if ((item->isChanged() || (item->checkStale() && item->isChanged())) && item->active)
                    changed.push_back(item.get());
            } catch (const Tag::NotExistTag&) {
                // An item without a leaf has nothing to report.
            }
        }
        if (!changed.empty()) {
            lastUpdate_ = address_space::steadyNow();
            change = makeDataChange(changed, 0, 0);
        }
        // Loaded once, so the test for 0 and the interval below use the same value.
        const DWORD keepAlive = keepAlive_;
        if (!change && keepAlive != 0) {
            const std::uint64_t now = address_space::steadyNow();
            // A keep-alive of 2000 ms falls due 20,000,000 ticks after the last callback or
            // activation.
            if (now - lastUpdate_ >= std::uint64_t{keepAlive} * ticksPerMillisecond) {
                lastUpdate_ = now;
                change = makeDataChange({}, 0, 0);
            }
        }
        // Set before the lock is released; otherwise another scan could slip in and send a second
        // callback ahead of this one.
        if (change)
            delivering_ = true;
    }
    if (change)
        deliver(std::move(*change));
}

void GroupBase::deliver(DataChange change)
{
    // Shared because std::function needs a copyable callable and DataChange can only be moved. It
    // also leaves the change at hand for the fallback when post throws.
    auto pending = std::make_shared<DataChange>(std::move(change));
    // The job keeps the group until its last step.
    ComPtr<IUnknown> self(identity());
    try {
        callbacks_->post([this, pending, self]() mutable {
            pending->send();
            *pending = DataChange{};
            delivering_ = false;
            // The last step that may touch the group.
            self.reset();
        });
    } catch (const std::exception&) {
        // No thread to be had: the client is called from here.
        pending->send();
        delivering_ = false;
    }
}

// The settings are atomics read one by one, so only the item table needs the source's lock. The
// name is not copied, and the new items are stored under the handles they drew themselves.
void GroupBase::copyFrom(GroupBase& source)
{
    clientHandle_ = source.clientHandle_.load();
    setServer(source.server());
    updateRate_ = source.updateRate_.load();
    timeBias_ = source.timeBias_.load();
    percentDeadband_ = source.percentDeadband_.load();
    localeId_ = source.localeId_.load();
    keepAlive_ = source.keepAlive_.load();
    enabled_ = source.enabled_.load();
    lastUpdate_ = source.lastUpdate_.load();
    scheduled_ = source.scheduled_.load();
    removed_ = source.removed_.load();
    active_ = false;
    std::lock_guard lock(source.guard_);
    for (const auto& [handle, item] : source.items_) {
        GroupItemPtr copy = item->clone();
        items_.emplace(copy->serverHandle(), std::move(copy));
    }
}

} // namespace fxl::opc
