/*
 * Counts the outcomes of requests and their response times, copies them out for readers, and
 * decides when a silent device is skipped. Good replies and exceptions both pass through response,
 * which keeps the timings; exceptions, bad frames and time-outs pass through error, which keeps
 * only the latest text. SetAside shares nothing with the counters and guards its own state with a
 * mutex.
 */
#include "ferrox/modbus/link_statistics.h"

#include <numeric>

namespace ferrox::modbus {
namespace {

using std::chrono::microseconds;

std::int64_t micros(LinkStatistics::Clock::duration d) noexcept
{
    return std::chrono::duration_cast<microseconds>(d).count();
}

} // namespace

std::uint64_t LinkStatisticsSnapshot::exceptions() const noexcept
{
    return std::accumulate(exceptionsByCode.begin(), exceptionsByCode.end(), std::uint64_t{0});
}

void LinkStatistics::response(Clock::duration time) noexcept
{
    const std::int64_t us = micros(time);
    lastMicros_.store(us, std::memory_order_relaxed);
    // The mean is this sum divided by timed_. Both grow only here, so time-outs and bad frames do
    // not weigh in it.
    sumMicros_.fetch_add(us, std::memory_order_relaxed);
    add(timed_);
    std::int64_t max = maxMicros_.load(std::memory_order_relaxed);
    // A failed exchange reloads max with the value now stored, so the loop ends when ours is in or
    // another thread's is at least as large.
    while (us > max && !maxMicros_.compare_exchange_weak(max, us, std::memory_order_relaxed)) {
    }
}

void LinkStatistics::good(Clock::duration time) noexcept
{
    add(good_);
    response(time);
}

void LinkStatistics::exception(std::uint8_t code, Clock::duration time)
{
    // Codes from 12 up share slot 0, which also keeps the index inside the array.
    add(exceptions_[code < countedExceptionCodes ? code : 0]);
    response(time);
    error(exceptionText(code));
}

void LinkStatistics::badFrame(FrameFault fault)
{
    switch (fault) {
    case FrameFault::crc:
        add(badCrc_);
        error(L"CRC error");
        break;
    case FrameFault::length:
        add(badLength_);
        error(L"Reply of a wrong length");
        break;
    case FrameFault::unit:
        add(badUnit_);
        error(L"Reply of another unit or function");
        break;
    case FrameFault::mismatch:
        add(mismatches_);
        error(L"Reply of another transaction");
        break;
    }
}

void LinkStatistics::timeout()
{
    add(timeouts_);
    error(L"Time-out");
}

void LinkStatistics::lateBytes(std::uint64_t count) noexcept
{
    if (count != 0)
        add(lateBytes_, count);
}

void LinkStatistics::error(std::wstring text)
{
    const auto now = LinkStatisticsSnapshot::SystemClock::now();
    // Text and time change under one lock, so that a snapshot cannot pair one error's text with
    // the time of another.
    std::lock_guard lock(errorLock_);
    lastError_ = std::move(text);
    lastErrorTime_ = now;
}

// The counters are loaded one by one while counting may go on, so their sums need not agree
// exactly. Only the error text and its time are read as a pair.
LinkStatisticsSnapshot LinkStatistics::snapshot() const
{
    const auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    LinkStatisticsSnapshot s;
    s.requests = get(requests_);
    s.good = get(good_);
    s.timeouts = get(timeouts_);
    s.badCrc = get(badCrc_);
    s.badLength = get(badLength_);
    s.badUnit = get(badUnit_);
    s.mismatches = get(mismatches_);
    for (std::size_t i = 0; i < countedExceptionCodes; ++i)
        s.exceptionsByCode[i] = get(exceptions_[i]);
    s.lateBytes = get(lateBytes_);
    s.reopens = get(reopens_);
    s.lastResponse = microseconds(lastMicros_.load(std::memory_order_relaxed));
    s.maxResponse = microseconds(maxMicros_.load(std::memory_order_relaxed));
    const std::uint64_t timed = get(timed_);
    // Before the first timed reply the mean stays 0, and nothing is divided by zero.
    if (timed != 0)
        s.meanResponse = microseconds(sumMicros_.load(std::memory_order_relaxed) / static_cast<std::int64_t>(timed));
    std::lock_guard lock(errorLock_);
    s.lastError = lastError_;
    s.lastErrorTime = lastErrorTime_;
    return s;
}

void LinkStatistics::reset()
{
    // timed_ has to be cleared along with sumMicros_ below, since the mean divides one by the
    // other.
    for (auto* a : {&requests_, &good_, &timeouts_, &badCrc_, &badLength_, &badUnit_, &mismatches_, &lateBytes_,
                    &reopens_, &timed_})
        a->store(0, std::memory_order_relaxed);
    for (auto& a : exceptions_)
        a.store(0, std::memory_order_relaxed);
    for (auto* a : {&lastMicros_, &maxMicros_, &sumMicros_})
        a->store(0, std::memory_order_relaxed);
    std::lock_guard lock(errorLock_);
    lastError_.clear();
    lastErrorTime_ = {};
}

std::wstring exceptionText(std::uint8_t code)
{
    const wchar_t* name = nullptr;
    switch (code) {
    case 1: name = L"illegal function"; break;
    case 2: name = L"illegal data address"; break;
    case 3: name = L"illegal data value"; break;
    case 4: name = L"server device failure"; break;
    case 5: name = L"acknowledge"; break;
    case 6: name = L"server device busy"; break;
    case 8: name = L"memory parity error"; break;
    case 10: name = L"gateway path unavailable"; break;
    case 11: name = L"gateway target device failed to respond"; break;
    default: break;
    }
    // A code without a name, such as 7, gives just "Exception 7".
    std::wstring text = L"Exception " + std::to_wstring(code);
    if (name)
        text += std::wstring(L" (") + name + L")";
    return text;
}

FrameFault frameFaultOf(ResponseError error) noexcept
{
    switch (error) {
    case ResponseError::badCrc:
        return FrameFault::crc;
    case ResponseError::wrongUnit:
    case ResponseError::wrongFunction:
        return FrameFault::unit;
    // A wrong byte count is a length fault. No error at all ends there too, as FrameFault has no
    // value for it, so callers should pass a real error.
    case ResponseError::byteCount:
    case ResponseError::none:
        break;
    }
    return FrameFault::length;
}

// Changes nothing: retry is returned from the deadline on until answered or timedOut reports how
// the attempt went.
SetAside::State SetAside::state(Clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    if (!rule_.enabled() || inARow_ < rule_.afterTimeouts)
        return State::polled;
    return now < until_ ? State::setAside : State::retry;
}

void SetAside::answered()
{
    std::lock_guard lock(mutex_);
    // until_ may keep its old value, because it is not looked at while the count is below the
    // threshold.
    inARow_ = 0;
}

void SetAside::timedOut(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // Stops at the maximum, as wrapping to 0 would make a silent device look as if it had
    // answered.
    if (inARow_ < UINT32_MAX)
        ++inARow_;
    // The count stays past the threshold, so one failed retry is enough for a new deadline. With 3
    // time-outs and 10 seconds, a third time-out at 0 s sets the device aside until 10 s, and a
    // fourth at 11 s until 21 s.
    if (rule_.enabled() && inARow_ >= rule_.afterTimeouts)
        until_ = now + std::chrono::seconds(rule_.seconds);
}

// Ignores the deadline, so it stays true during a retry until a reply resets the count.
bool SetAside::isSetAside() const
{
    std::lock_guard lock(mutex_);
    return rule_.enabled() && inARow_ >= rule_.afterTimeouts;
}

} // namespace ferrox::modbus
