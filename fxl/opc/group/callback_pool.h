#pragma once
// The threads that call clients back: data changes of the update scan and the completions of
// asynchronous requests. One pool per process, alive while something holds it, with a few
// threads for the usual load. A call that has not returned after `heldUpAfter` no longer counts
// as a worker: when jobs wait and the rest are all busy, another thread is started, so a client
// that hangs holds up only the job calling it. Threads beyond the usual number end when they
// have been idle for `idleEnd`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace fxl::opc {

class CallbackPool {
public:
    // Longer than a callback takes on a loaded machine: counting slow calls as hung starts
    // threads that make every call slower.
    static constexpr std::chrono::milliseconds heldUpAfter{1000};
    static constexpr std::chrono::milliseconds idleEnd{5000};
    // The process pool's usual threads. More calls at once slow every one of them down inside
    // Wine's RPC: 1,000 groups a second were called back on time with 4 (2 ms a call), and fell
    // ever further behind with 16 (over 100 ms a call).
    static constexpr std::size_t processThreads = 4;
    // Never more threads than this; a job then waits for one of them.
    static constexpr std::size_t mostThreads = 80;

    // The process's pool, started by the first holder.
    static std::shared_ptr<CallbackPool> acquire();
    // A pool of its own, for tests.
    explicit CallbackPool(std::size_t usualThreads);
    // Queued jobs are dropped unrun. Idle threads are joined; one inside a job goes to
    // thread_yard, since the caller may serve the client that job is calling.
    ~CallbackPool();
    CallbackPool(const CallbackPool&) = delete;
    CallbackPool& operator=(const CallbackPool&) = delete;

    // Runs `job` on a pool thread, in the multithreaded apartment. std::bad_alloc, or
    // std::system_error when no thread can be had and none runs.
    void post(std::function<void()> job);
    // Starts a thread when jobs wait behind calls that are held up; the update thread calls it
    // every tick, so a queue behind hung clients moves on without a new post.
    void poke();
    // Threads alive, held up or not.
    std::size_t threads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace fxl::opc
