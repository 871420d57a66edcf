#include "fxl/opc/group/update_thread.h"

#include <algorithm>

#include "fxl/opc/address_space/clock.h"
#include "fxl/opc/group/callback_pool.h"
#include "fxl/opc/group/group_manager.h"
#include "fxl/opc/group/process_shared.h"
#include "fxl/opc/group/scan_pool.h"

namespace fxl::opc {

std::shared_ptr<UpdateThread> UpdateThread::acquire()
{
    return processShared<UpdateThread>([] { return std::shared_ptr<UpdateThread>(new UpdateThread()); });
}

UpdateThread::UpdateThread()
    : scans_(ScanPool::acquire()), callbacks_(CallbackPool::acquire()),
      thread_([this](std::stop_token stop) { run(stop); })
{
}

UpdateThread::~UpdateThread()
{
    thread_.request_stop();
    stopEvent_.signal();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

void UpdateThread::enter(GroupManager& manager)
{
    std::lock_guard guard(managersLock_);
    managers_.push_back(&manager);
}

void UpdateThread::leave(GroupManager& manager) noexcept
{
    std::lock_guard guard(managersLock_);
    std::erase(managers_, &manager);
}

void UpdateThread::run(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        if (stopEvent_.wait(tickMilliseconds))
            break;
        try {
            tick();
        } catch (const std::exception&) {
            // Short of memory: the next tick tries again.
        }
    }
}

void UpdateThread::tick()
{
    std::lock_guard guard(managersLock_);
    const std::uint64_t now = address_space::steadyNow();
    // Each manager's tables stay locked until the scans of its groups have ended; nothing else
    // takes two managers' locks.
    std::vector<std::unique_lock<std::mutex>> tables;
    std::vector<GroupBase*> due;
    tables.reserve(managers_.size());
    for (GroupManager* manager : managers_) {
        const std::size_t before = due.size();
        std::unique_lock lock = manager->lockTables();
        manager->collectDue(now, due);
        if (due.size() != before)
            tables.push_back(std::move(lock));
    }
    scans_->run(due);
    tables.clear();
    // Jobs behind calls that do not return get a thread even when no group is due.
    callbacks_->poke();
}

} // namespace fxl::opc
