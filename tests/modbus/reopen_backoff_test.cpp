/*
 * Drives the wait between attempts to reopen with made-up time points, so the doubling, the limit
 * and the reset after a success are checked without real waiting.
 */
#include "ferrox/transport/reopen_backoff.h"

#include <gtest/gtest.h>

using ferrox::transport::ReopenBackoff;
using namespace std::chrono_literals;

TEST(ReopenBackoff, waitsOneSecondThenDoublesUpToThirtyAndStartsOverAfterASuccess)
{
    ReopenBackoff backoff;
    const ReopenBackoff::Clock::time_point t0{};
    EXPECT_TRUE(backoff.due(t0));

    // Doubling 16 s would give 32 s, which the limit cuts to 30 s.
    const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
    auto now = t0;
    for (auto delay : expected) {
        backoff.failed(now);
        EXPECT_EQ(backoff.delay(), delay);
        EXPECT_FALSE(backoff.due(now + delay - 1ms));
        EXPECT_TRUE(backoff.due(now + delay));
        // The next attempt fails at the very moment it becomes due.
        now += delay;
    }

    backoff.succeeded();
    EXPECT_FALSE(backoff.failing());
    EXPECT_TRUE(backoff.due(now));
    backoff.failed(now);
    EXPECT_EQ(backoff.delay(), 1s);
}
