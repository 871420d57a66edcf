/*
 * Keeps adopted threads in one list under a lock and joins them once their `ended` gives true.
 * takeEnded moves such threads out under the lock, and join waits for them after it is let go.
 * adopt makes one such pass; joinAll repeats it until the list is empty or the time is up.
 */
#include "fxl/opc/com/thread_yard.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace fxl::opc::thread_yard {

namespace {

struct Adopted {
    std::jthread thread;
    std::function<bool()> ended;
};

std::mutex& yardLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

// Never destroyed: a static destructor must not meet threads that still run.
std::vector<Adopted>& yard()
{
    static auto* all = new std::vector<Adopted>;
    return *all;
}

// The ended ones, taken out to be joined without the lock.
std::vector<Adopted> takeEnded()
{
    std::vector<Adopted> ended;
    std::lock_guard lock(yardLock());
    auto& all = yard();
    for (auto it = all.begin(); it != all.end();) {
        // Called under the lock, so `ended` must not call back into this yard. The thread is moved
        // out before the erase because destroying or overwriting a joinable jthread would join it
        // right here.
        if (it->ended()) {
            ended.push_back(std::move(*it));
            it = all.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void join(std::vector<Adopted>& ended)
{
    // A thread cannot join itself: when the caller is one of the ended threads, it is detached
    // instead.
    for (auto& a : ended)
        if (a.thread.joinable() && a.thread.get_id() != std::this_thread::get_id())
            a.thread.join();
        else if (a.thread.joinable())
            a.thread.detach();
}

} // namespace

void adopt(std::jthread thread, std::function<bool()> ended)
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard lock(yardLock());
        yard().push_back({std::move(thread), std::move(ended)});
    }
    auto done = takeEnded();
    join(done);
}

std::size_t joinAll(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto done = takeEnded();
        join(done);
        const std::size_t left = size();
        // Checked after a pass, so a limit of 0 still joins what has already ended.
        if (left == 0 || std::chrono::steady_clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t size()
{
    std::lock_guard lock(yardLock());
    return yard().size();
}

} // namespace fxl::opc::thread_yard
