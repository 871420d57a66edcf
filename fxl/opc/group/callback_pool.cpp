/*
 * Runs queued jobs on a small set of threads and starts extra ones when calls hang. A post puts
 * its job into a State guarded by one lock, then starts a thread or wakes an idle one; the threads
 * take jobs in order of arrival and run them with the lock released. The threads share ownership
 * of the State, so it outlives a pool that is destroyed while a job runs. A surplus thread that
 * idles out moves itself to the retired list, where a later post, poke or the destructor joins it.
 */
#include "fxl/opc/group/callback_pool.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fxl/opc/com/thread_yard.h"
#include "fxl/opc/group/process_shared.h"
#include "fxl/os/win32/condition_variable.h"

namespace fxl::opc {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// Shared with the threads: one may let go of the last holder from inside a job.
struct CallbackPool::State {
    struct Worker {
        std::jthread thread;
        bool busy = false;
        // Has a meaning only while busy is set; wantsThreadLocked measures from it how long the
        // thread has been held up.
        Clock::time_point busySince;
        // The thread's last step.
        std::atomic<bool> ended{false};
    };
    using WorkerPtr = std::shared_ptr<Worker>;

    explicit State(std::size_t usual) : usualThreads(usual) {}

    const std::size_t usualThreads;
    os::win32::SrwLock lock;
    os::win32::ConditionVariable wake;
    std::deque<std::function<void()>> jobs;
    std::list<WorkerPtr> workers;
    // Ended on their own after idling, to be joined by the next post or poke.
    std::vector<WorkerPtr> retired;
    // Threads inside wait_for. One that was notified still counts until it has the lock back.
    std::size_t idle = 0;
    bool stopping = false;

    static void work(const std::shared_ptr<State>& state, const WorkerPtr& self);

    // Needs the lock held: the new thread blocks on it first, so it is already listed in workers
    // when it begins its loop. If no thread can be created, the exception leaves workers as it
    // was.
    void startLocked(const std::shared_ptr<State>& me)
    {
        auto worker = std::make_shared<Worker>();
        // Counts as moving until it has started.
        worker->busy = true;
        worker->busySince = Clock::now();
        worker->thread = std::jthread([me, worker] { work(me, worker); });
        workers.push_back(std::move(worker));
    }

    // Another thread when jobs wait, nobody idles and fewer than the usual number still move.
    bool wantsThreadLocked() const
    {
        if (jobs.empty() || idle > 0 || workers.size() >= mostThreads)
            return false;
        if (workers.size() < usualThreads)
            return true;
        const auto now = Clock::now();
        // With 4 usual threads, all in jobs and one of them for 1200 ms, 3 are moving, so a fifth
        // thread is wanted. If all 4 jobs are younger than 1000 ms, the new job waits.
        const auto moving = std::count_if(workers.begin(), workers.end(), [&](const WorkerPtr& w) {
            return w->busy && now - w->busySince < heldUpAfter;
        });
        return static_cast<std::size_t>(moving) < usualThreads;
    }

    // Hands out only threads that have set ended, so joining them is brief; the others stay listed
    // for a later call.
    std::vector<WorkerPtr> takeRetiredLocked()
    {
        std::vector<WorkerPtr> done;
        std::erase_if(retired, [&](WorkerPtr& w) {
            if (!w->ended)
                return false;
            done.push_back(std::move(w));
            return true;
        });
        return done;
    }
};

void CallbackPool::State::work(const std::shared_ptr<State>& state, const WorkerPtr& self)
{
    // Clients in other processes are called from the multithreaded apartment.
    const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        std::unique_lock guard(state->lock);
        self->busy = false;
        while (!state->stopping) {
            if (state->jobs.empty()) {
                ++state->idle;
                const bool timedOut = state->wake.wait_for(guard, idleEnd) == std::cv_status::timeout;
                --state->idle;
                // A post can arrive just as the wait times out, so the queue is looked at again
                // under the lock. With 5 workers and 4 usual, the first to time out leaves; the
                // next finds 4 > 4 false and waits again.
                if (timedOut && state->jobs.empty() && !state->stopping &&
                    state->workers.size() > state->usualThreads) {
                    state->workers.remove(self);
                    state->retired.push_back(self);
                    break;
                }
                continue;
            }
            // Taken off the queue before the lock is released, so no other thread can run the same
            // job.
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            self->busy = true;
            self->busySince = Clock::now();
            guard.unlock();
            job();
            // What the job holds (a group, a sink) goes without the lock.
            job = nullptr;
            guard.lock();
            self->busy = false;
        }
    }
    if (SUCCEEDED(joined))
        ::CoUninitialize();
    // Set after COM is closed, so whoever sees it can join without waiting on COM clean-up.
    self->ended = true;
}

std::shared_ptr<CallbackPool> CallbackPool::acquire()
{
    return processShared<CallbackPool>([] { return std::make_shared<CallbackPool>(processThreads); });
}

CallbackPool::CallbackPool(std::size_t usualThreads) : state_(std::make_shared<State>(std::max<std::size_t>(usualThreads, 1))) {}

CallbackPool::~CallbackPool()
{
    std::deque<std::function<void()>> dropped;
    std::list<State::WorkerPtr> workers;
    std::vector<State::WorkerPtr> retired;
    std::vector<bool> busy;
    {
        // The busy flags are copied in the same locked section that sets stopping. A thread seen
        // as not busy then leaves its loop without taking another job, which is what makes joining
        // it below free of client calls.
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        dropped.swap(state_->jobs);
        workers.swap(state_->workers);
        retired.swap(state_->retired);
        for (const auto& w : workers)
            busy.push_back(w->busy);
    }
    state_->wake.notify_all();
    auto isBusy = busy.begin();
    for (auto& w : workers) {
        // A job may drop the last holder of the pool, which runs this destructor on that job's own
        // thread; a thread cannot join itself.
        if (w->thread.get_id() == std::this_thread::get_id())
            w->thread.detach();
        else if (*isBusy)
            thread_yard::adopt(std::move(w->thread), [w] { return w->ended.load(); });
        else
            w->thread.join();
        ++isBusy;
    }
    // These have left their loop for good, so the join waits at most for their closing steps.
    for (auto& w : retired)
        w->thread.join();
    // The dropped jobs' groups may end here and release their sinks: no lock held.
    dropped.clear();
}

void CallbackPool::post(std::function<void()> job)
{
    std::vector<State::WorkerPtr> done;
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping)
            return;
        state_->jobs.push_back(std::move(job));
        if (state_->wantsThreadLocked()) {
            try {
                state_->startLocked(state_);
            } catch (const std::system_error&) {
                // The lock has been held since the push, so the last job is still this one and
                // pop_back withdraws exactly it. While other workers exist, the job stays queued
                // for them.
                if (state_->workers.empty()) {
                    state_->jobs.pop_back();
                    throw;
                }
            }
        } else if (state_->idle > 0) {
            state_->wake.notify_one();
        }
        done = state_->takeRetiredLocked();
    }
    for (auto& w : done)
        w->thread.join();
}

void CallbackPool::poke()
{
    std::vector<State::WorkerPtr> done;
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping)
            return;
        if (state_->wantsThreadLocked()) {
            try {
                state_->startLocked(state_);
            } catch (const std::system_error&) {
                // The threads there are will get to it.
            }
        }
        done = state_->takeRetiredLocked();
    }
    for (auto& w : done)
        w->thread.join();
}

std::size_t CallbackPool::threads() const
{
    std::lock_guard guard(state_->lock);
    return state_->workers.size();
}

} // namespace fxl::opc
