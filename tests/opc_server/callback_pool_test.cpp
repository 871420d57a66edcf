#include "fxl/opc/group/callback_pool.h"
#include "fxl/opc/com/thread_yard.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fxl::opc::CallbackPool;

using fxtest::waitFor;

// A gate that jobs wait at until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> waiting{0};

    void pass()
    {
        std::unique_lock guard(lock);
        ++waiting;
        opened.wait(guard, [&] { return open; });
        --waiting;
    }
    void release()
    {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(CallbackPool, jobsBehindHeldUpCallsGetThreadsThatEndWhenIdle)
{
    auto pool = std::make_shared<CallbackPool>(2);
    Gate gate;
    for (int i = 0; i < 4; ++i)
        pool->post([&] { gate.pass(); });
    std::atomic<bool> ran{false};
    pool->post([&] { ran = true; });
    // The update thread pokes the pool every tick.
    const auto poked = [&] {
        pool->poke();
        return ran.load();
    };
    ASSERT_TRUE(waitFor(poked)) << "a job waits behind calls that do not return";
    EXPECT_EQ(gate.waiting.load(), 4);
    // One thread per held-up call and one for the job behind them, no more.
    EXPECT_LE(pool->threads(), 5u);
    gate.release();
    EXPECT_TRUE(waitFor([&] { return pool->threads() == 2; }, 3 * CallbackPool::idleEnd))
        << pool->threads() << " threads after the calls returned";
}

TEST(CallbackPool, theUsualThreadsServeAQueueAtOnce)
{
    auto pool = std::make_shared<CallbackPool>(3);
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i)
        pool->post([&] { done.fetch_add(1); });
    EXPECT_TRUE(waitFor([&] { return done.load() == 200; }));
    EXPECT_LE(pool->threads(), 3u);
}

// The end of the pool drops what waits and does not wait for a call that does not return: the
// caller may be serving the client that call is waiting for.
TEST(CallbackPool, theEndDropsQueuedJobsAndLeavesAHeldUpCallToTheYard)
{
    Gate gate;
    std::atomic<bool> second{false};
    struct Witness {
        explicit Witness(std::atomic<bool>& g) : gone(g) {}
        ~Witness() { gone = true; }
        std::atomic<bool>& gone;
    };
    std::atomic<bool> dropped{false};
    {
        auto pool = std::make_shared<CallbackPool>(1);
        pool->post([&] { gate.pass(); });
        auto witness = std::make_shared<Witness>(dropped);
        pool->post([&, witness] { second = true; });
        witness.reset();
        ASSERT_TRUE(waitFor([&] { return gate.waiting.load() == 1; }));
        const auto start = std::chrono::steady_clock::now();
        pool.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    EXPECT_TRUE(dropped.load()) << "the queued job's captures were not let go";
    gate.release();
    EXPECT_EQ(fxl::opc::thread_yard::joinAll(5s), 0u);
    EXPECT_FALSE(second.load());
}

TEST(CallbackPool, aJobMayLetGoOfTheLastHolder)
{
    auto pool = std::make_shared<CallbackPool>(1);
    std::atomic<bool> done{false};
    CallbackPool* raw = pool.get();
    raw->post([&, keep = std::move(pool)]() mutable {
        keep.reset();
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

} // namespace
