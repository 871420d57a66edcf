#pragma once
// The update thread that every group manager of the process shares: every 50 ms it takes the
// tables of each manager, scans the groups that are due on the scan pool and lets go of the
// tables when the scans have ended. Alive while some manager holds it.

#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fxl/opc/com/event.h"

namespace fxl::opc {

class CallbackPool;
class GroupManager;
class ScanPool;

class UpdateThread {
public:
    static constexpr DWORD tickMilliseconds = 50;

    // The process's thread, started by the first holder; Event::InitializeError or
    // std::system_error when it cannot be.
    static std::shared_ptr<UpdateThread> acquire();
    ~UpdateThread();
    UpdateThread(const UpdateThread&) = delete;
    UpdateThread& operator=(const UpdateThread&) = delete;

    void enter(GroupManager& manager);
    // Once it returns, no tick touches the manager.
    void leave(GroupManager& manager) noexcept;

private:
    UpdateThread();
    void run(std::stop_token stop);
    void tick();

    std::mutex managersLock_;
    std::vector<GroupManager*> managers_;
    std::shared_ptr<ScanPool> scans_;
    std::shared_ptr<CallbackPool> callbacks_;
    Event stopEvent_;
    std::jthread thread_;
};

} // namespace fxl::opc
