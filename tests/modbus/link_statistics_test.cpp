/*
 * Checks the rule that stops polling a silent device for a while, and the counters that record how
 * requests end. The rule gets its time from the caller, so the tests move a clock by hand and
 * never wait. The counters are fed one event after another and read through snapshots, before and
 * after a reset.
 */
#include "ferrox/modbus/link_statistics.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ferrox::modbus;
using namespace std::chrono_literals;
using State = SetAside::State;

enum class Event { timeout, answer, wait };

struct SetAsideCase {
    const char* name;
    // First the time-outs in a row that set a device aside, then the seconds it stays so; a 0 in
    // either place turns the rule off.
    SetAsideRule rule;
    std::vector<Event> events; // a wait is one second
    State expected;
};

TEST(SetAside, followsTheTimeOutsInARowAndTheTimeSetAside)
{
    using enum Event;
    // With {3, 2}, three time-outs at 0 s set the device aside; at 1 s it still is, and at exactly
    // 2 s it is due for a try. One failed try is enough to set it aside again, without three new
    // time-outs.
    const SetAsideCase cases[] = {
        {"two time-outs are not enough", {3, 10}, {timeout, timeout}, State::polled},
        {"the third sets it aside", {3, 10}, {timeout, timeout, timeout}, State::setAside},
        {"an answer between starts over", {3, 10}, {timeout, timeout, answer, timeout, timeout}, State::polled},
        {"still aside before its time", {3, 2}, {timeout, timeout, timeout, wait}, State::setAside},
        {"tried once its time is up", {3, 2}, {timeout, timeout, timeout, wait, wait}, State::retry},
        {"a failed try sets it aside again", {3, 2}, {timeout, timeout, timeout, wait, wait, timeout}, State::setAside},
        {"a try that is answered polls it again", {3, 2}, {timeout, timeout, timeout, wait, wait, answer},
         State::polled},
        {"after 1 time-out", {1, 5}, {timeout}, State::setAside},
        {"0 time-outs turn it off", {0, 10}, {timeout, timeout, timeout, timeout}, State::polled},
        {"0 seconds turn it off", {3, 0}, {timeout, timeout, timeout, timeout}, State::polled},
    };
    for (const auto& c : cases) {
        SetAside aside(c.rule);
        SetAside::Clock::time_point now{};
        for (const Event e : c.events) {
            if (e == timeout)
                aside.timedOut(now);
            else if (e == answer)
                aside.answered();
            else
                now += 1s;
        }
        EXPECT_EQ(aside.state(now), c.expected) << c.name;
        // A device due for a retry still counts as set aside; only an answer brings it back to
        // being polled.
        EXPECT_EQ(aside.isSetAside(), c.expected != State::polled) << c.name;
    }
}

TEST(LinkStatistics, countsEachEndAndKeepsTheLastError)
{
    LinkStatistics s;
    // Four requests against nine recorded ends: the counters are independent, and none is derived
    // from another.
    for (int i = 0; i < 4; ++i)
        s.request();
    s.good(2ms);
    s.good(6ms);
    s.exception(2, 1ms);
    // Goes to slot 0 of the table, so the total of exceptions still includes it.
    s.exception(200, 3ms); // beyond the codes counted one by one
    s.badFrame(frameFaultOf(ResponseError::badCrc));
    s.badFrame(frameFaultOf(ResponseError::byteCount));
    s.badFrame(frameFaultOf(ResponseError::wrongUnit));
    s.badFrame(FrameFault::mismatch);
    s.timeout();
    s.lateBytes(7);
    s.reopen();

    const LinkStatisticsSnapshot n = s.snapshot();
    EXPECT_EQ(n.requests, 4u);
    EXPECT_EQ(n.good, 2u);
    EXPECT_EQ(n.exceptionsByCode[2], 1u);
    EXPECT_EQ(n.exceptionsByCode[0], 1u);
    EXPECT_EQ(n.exceptions(), 2u);
    EXPECT_EQ(n.badCrc, 1u);
    EXPECT_EQ(n.badLength, 1u);
    EXPECT_EQ(n.badUnit, 1u);
    EXPECT_EQ(n.mismatches, 1u);
    EXPECT_EQ(n.badFrames(), 4u);
    EXPECT_EQ(n.timeouts, 1u);
    EXPECT_EQ(n.lateBytes, 7u);
    EXPECT_EQ(n.reopens, 1u);
    // The late bytes and the reopening came after the time-out but are not errors of a request, so
    // they leave this text in place.
    EXPECT_EQ(n.lastError, L"Time-out");
    EXPECT_NE(n.lastErrorTime, LinkStatisticsSnapshot::SystemClock::time_point{});
    // Of the answers that came: 2, 6, 1 and 3 ms.
    EXPECT_EQ(n.lastResponse, 3ms);
    EXPECT_EQ(n.maxResponse, 6ms);
    // (2 + 6 + 1 + 3) / 4 = 3 ms. Exceptions count as answers here, while bad frames and the
    // time-out add neither a time nor a share to the mean.
    EXPECT_EQ(n.meanResponse, 3ms);

    s.exception(2, 1ms);
    EXPECT_EQ(s.snapshot().lastError, L"Exception 2 (illegal data address)");

    s.reset();
    const LinkStatisticsSnapshot r = s.snapshot();
    // One sum is enough, since unsigned counts add up to 0 when each of them is 0.
    EXPECT_EQ(r.requests + r.good + r.exceptions() + r.badFrames() + r.timeouts + r.lateBytes + r.reopens, 0u);
    EXPECT_TRUE(r.lastError.empty());
    EXPECT_EQ(r.maxResponse, 0ms);
    EXPECT_EQ(r.meanResponse, 0ms);
}

TEST(LinkStatistics, namesExceptionCodes)
{
    EXPECT_EQ(exceptionText(1), L"Exception 1 (illegal function)");
    EXPECT_EQ(exceptionText(11), L"Exception 11 (gateway target device failed to respond)");
    // A code without a known text is shown by its number alone.
    EXPECT_EQ(exceptionText(7), L"Exception 7");
}

} // namespace
