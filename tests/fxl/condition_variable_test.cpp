#include "fxl/os/win32/condition_variable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fxl::os::win32::ConditionVariable;
using fxl::os::win32::SrwLock;
using Clock = std::chrono::steady_clock;

struct Shared {
    SrwLock lock;
    ConditionVariable changed;
    int value = 0;
};

// A timed wait ends with the predicate's answer: true as soon as another thread makes it true,
// false once the time is up, and not before it.
TEST(ConditionVariable, timedWaitsEndWithThePredicateAndNotBeforeTheirTime)
{
    Shared s;
    {
        ConditionVariable::Lock held(s.lock);
        const auto start = Clock::now();
        EXPECT_FALSE(s.changed.wait_for(held, 60ms, [&] { return s.value == 1; }));
        EXPECT_GE(Clock::now() - start, 60ms);
        EXPECT_EQ(s.changed.wait_until(held, Clock::now() - 1ms), std::cv_status::timeout);
        EXPECT_TRUE(s.changed.wait_until(held, Clock::now() - 1ms, [] { return true; }));
    }
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard guard(s.lock);
            s.value = 1;
        }
        s.changed.notify_all();
    });
    {
        ConditionVariable::Lock held(s.lock);
        const auto start = Clock::now();
        EXPECT_TRUE(s.changed.wait_for(held, 30s, [&] { return s.value == 1; }));
        EXPECT_LT(Clock::now() - start, 20s);
    }
    setter.join();
}

// Hand-overs back and forth lose no wake: each side waits only for what the other has done.
TEST(ConditionVariable, handOversBetweenTwoThreadsLoseNoWake)
{
    Shared s;
    constexpr int rounds = 2000;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            ConditionVariable::Lock held(s.lock);
            s.changed.wait(held, [&] { return s.value % 2 == 1; });
            ++s.value;
            s.changed.notify_one();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ConditionVariable::Lock held(s.lock);
        ++s.value;
        s.changed.notify_one();
        ASSERT_TRUE(s.changed.wait_for(held, 30s, [&] { return s.value % 2 == 0; })) << i;
    }
    other.join();
    EXPECT_EQ(s.value, 2 * rounds);
}

} // namespace
