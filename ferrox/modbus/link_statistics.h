#pragma once
// What the polling saw of a device or a line: counters, the last error and response times,
// counted by the polling threads and read by the window and the OPC leaves at any time.
// Counting is a relaxed atomic add; only an error takes a lock, to keep its text.

#include "ferrox/modbus/response.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ferrox::modbus {

// Exception codes counted one by one; others are counted together under 0.
inline constexpr std::size_t countedExceptionCodes = 12;

enum class FrameFault {
    crc,
    length,   // a byte count or frame length that does not fit the request
    unit,     // another unit or function than asked for
    mismatch, // a Modbus TCP reply of another transaction
};

struct LinkStatisticsSnapshot {
    using SystemClock = std::chrono::system_clock;
    std::uint64_t requests = 0;
    std::uint64_t good = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t badCrc = 0;
    std::uint64_t badLength = 0;
    std::uint64_t badUnit = 0;
    std::uint64_t mismatches = 0;
    std::array<std::uint64_t, countedExceptionCodes> exceptionsByCode{};
    std::uint64_t lateBytes = 0;
    std::uint64_t reopens = 0;
    std::wstring lastError; // empty while none happened since the last reset
    SystemClock::time_point lastErrorTime{};
    std::chrono::microseconds lastResponse{};
    std::chrono::microseconds meanResponse{};
    std::chrono::microseconds maxResponse{};

    std::uint64_t badFrames() const noexcept { return badCrc + badLength + badUnit + mismatches; }
    std::uint64_t exceptions() const noexcept;
};

class LinkStatistics {
public:
    using Clock = std::chrono::steady_clock;

    void request() noexcept { add(requests_); }
    void good(Clock::duration response) noexcept;
    void exception(std::uint8_t code, Clock::duration response);
    void badFrame(FrameFault fault);
    void timeout();
    void lateBytes(std::uint64_t count) noexcept;
    void reopen() noexcept { add(reopens_); }
    // An error beyond the counted ones (a port that cannot be opened, a lost connection).
    void error(std::wstring text);

    LinkStatisticsSnapshot snapshot() const;
    void reset();

private:
    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept
    {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
    void response(Clock::duration time) noexcept;

    std::atomic<std::uint64_t> requests_{0}, good_{0}, timeouts_{0}, badCrc_{0}, badLength_{0}, badUnit_{0},
        mismatches_{0}, lateBytes_{0}, reopens_{0};
    std::array<std::atomic<std::uint64_t>, countedExceptionCodes> exceptions_{};
    std::atomic<std::int64_t> lastMicros_{0}, maxMicros_{0}, sumMicros_{0};
    std::atomic<std::uint64_t> timed_{0};
    mutable std::mutex errorLock_;
    std::wstring lastError_;
    LinkStatisticsSnapshot::SystemClock::time_point lastErrorTime_{};
};

// The text of a Modbus exception code: "Exception 2 (illegal data address)".
std::wstring exceptionText(std::uint8_t code);
FrameFault frameFaultOf(ResponseError error) noexcept;

// After `afterTimeouts` time-outs in a row a device is set aside for `seconds`: no request goes
// to it, then one request tries it again. 0 in either turns the rule off.
struct SetAsideRule {
    std::uint32_t afterTimeouts = 3;
    std::uint32_t seconds = 10;
    bool enabled() const noexcept { return afterTimeouts != 0 && seconds != 0; }
    bool operator==(const SetAsideRule&) const = default;
};

class SetAside {
public:
    using Clock = std::chrono::steady_clock;
    enum class State {
        polled,
        setAside, // skipped until its time is up
        retry,    // its time is up: one request, then polled again or set aside again
    };

    explicit SetAside(SetAsideRule rule = {}) : rule_(rule) {}

    State state(Clock::time_point now) const;
    // A reply of any kind: the device answers.
    void answered();
    void timedOut(Clock::time_point now);
    bool isSetAside() const;
    SetAsideRule rule() const noexcept { return rule_; }

private:
    const SetAsideRule rule_;
    mutable std::mutex mutex_;
    std::uint32_t inARow_ = 0;
    Clock::time_point until_{};
};

// What the polling keeps of one node.
struct NodeDiagnostics {
    explicit NodeDiagnostics(SetAsideRule rule = {}) : setAside(rule) {}
    LinkStatistics statistics;
    SetAside setAside;
};

} // namespace ferrox::modbus
