#pragma once
// The threads that run the update scans of a tick: a fixed set shared by every group manager
// of the process, alive while some manager holds it. run() hands out the groups of one tick,
// works on them itself too, and returns when every scan has ended.

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fxl/os/win32/condition_variable.h"
namespace fxl::opc {

class GroupBase;

class ScanPool {
public:
    // The process's pool, started by the first holder.
    static std::shared_ptr<ScanPool> acquire();

    ~ScanPool();
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    // onUpdate of every group, concurrently; returns when all have ended.
    void run(const std::vector<GroupBase*>& groups);

private:
    struct Job;
    explicit ScanPool(std::size_t workers);
    void work();
    static void scanFrom(Job& job) noexcept;

    os::win32::SrwLock lock_;
    os::win32::ConditionVariable wake_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::vector<std::thread> workers_;
};

} // namespace fxl::opc
