/*
 * Spreads the scans of one tick over a fixed set of workers and the calling thread. run() puts a
 * job in jobs_ and wakes the workers; they and the caller then claim groups through the job's
 * atomic counter in scanFrom(). The caller waits until the finished count reaches the number of
 * groups, then takes the job out.
 */
#include "fxl/opc/group/scan_pool.h"

#include <algorithm>
#include <atomic>

#include "fxl/opc/group/group_base.h"
#include "fxl/opc/group/process_shared.h"
#include "fxl/os/win32/condition_variable.h"

namespace fxl::opc {

// next can run past the number of groups, as each thread that finds nothing left still adds one;
// done stops exactly at it.
struct ScanPool::Job {
    explicit Job(const std::vector<GroupBase*>& g) : groups(g) {}
    const std::vector<GroupBase*> groups;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    os::win32::SrwLock lock;
    os::win32::ConditionVariable finished;
};

std::shared_ptr<ScanPool> ScanPool::acquire()
{
    return processShared<ScanPool>([] {
        // The count may be reported as 0, hence the minimum of 2. The caller of run() scans too,
        // so one core is left for it: 0 or 1 gives 1 worker, 4 gives 3, 16 gives 7.
        const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
        return std::shared_ptr<ScanPool>(new ScanPool(std::min<std::size_t>(cores - 1, 7)));
    });
}

ScanPool::ScanPool(std::size_t workers)
{
    for (std::size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this] { work(); });
}

ScanPool::~ScanPool()
{
    {
        // Set under the lock, so that a worker between its test and its sleep cannot miss the
        // wake.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) {
        // A worker may let go of the last holder itself.
        if (w.get_id() == std::this_thread::get_id())
            w.detach();
        else if (w.joinable())
            w.join();
    }
}

void ScanPool::scanFrom(Job& job) noexcept
{
    for (;;) {
        const std::size_t i = job.next.fetch_add(1);
        if (i >= job.groups.size())
            return;
        job.groups[i]->onUpdate();
        // fetch_add gives the old count: of 3 groups, the thread that gets 2 ended the last scan.
        // Taking the lock keeps the notification from falling between run()'s test and its sleep.
        if (job.done.fetch_add(1) + 1 == job.groups.size()) {
            std::lock_guard guard(job.lock);
            job.finished.notify_all();
        }
    }
}

void ScanPool::run(const std::vector<GroupBase*>& groups)
{
    if (groups.empty())
        return;
    auto job = std::make_shared<Job>(groups);
    // A single group is scanned by the caller alone, without waking workers.
    if (groups.size() > 1) {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(job);
        }
        wake_.notify_all();
    }
    scanFrom(*job);
    {
        std::unique_lock guard(job->lock);
        job->finished.wait(guard, [&] { return job->done.load() == groups.size(); });
    }
    std::lock_guard guard(lock_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

void ScanPool::work()
{
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock guard(lock_);
            // Scans taken by others move a job's position without this lock: the job found is
            // the one worked on, and one whose groups are all handed out is not worth waking for.
            wake_.wait(guard, [&] {
                if (stopping_)
                    return true;
                for (const auto& j : jobs_)
                    if (j->next.load() < j->groups.size()) {
                        // This reference keeps the job alive for the worker even after run() has
                        // returned.
                        job = j;
                        return true;
                    }
                return false;
            });
            if (stopping_)
                return;
        }
        scanFrom(*job);
    }
}

} // namespace fxl::opc
