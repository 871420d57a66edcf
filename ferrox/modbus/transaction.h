#pragma once
// One Modbus transaction at a time per port: the request side waits until the port's last
// request was answered, refused, garbled or timed out before it sends the next; the response
// side collects the reply's pieces and decides how it ended. What each tag of the run then
// receives follows from that ending (tagUpdate).
//
//   request thread                                response thread
//   schedule.awaitIdle(stop, expired)             schedule.service(receive, now)
//   schedule.begin(transaction, receive)            -> Finished when the reply is decided
//   port.sendRead(...), counted and logged,
//   then schedule.sent() or schedule.cancel()

#include "ferrox/modbus/line_timing.h"
#include "ferrox/modbus/link_statistics.h"
#include "ferrox/modbus/receive_buffer.h"
#include "ferrox/modbus/register_value.h"
#include "ferrox/modbus/response.h"
#include "ferrox/modbus/value_record.h"
#include "ferrox/modbus/write_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace ferrox::modbus {

class ModbusPort;
// Where a tag's values are stored, resolved by the acquisition side once per configuration
// (ferrox/acquisition/tag_value.h); a transaction only carries it.
struct TagLeaf;

// Waits look at their stop token this often: a stop callback can hang under this runtime, so no
// wait is woken by one.
inline constexpr std::chrono::milliseconds stopCheck{5};

// OPC qualities a poll stores: good, and bad with its sub-status.
inline constexpr std::uint16_t qualityGood = 0xC0;
// A value the tag's data type cannot hold.
inline constexpr std::uint16_t qualityConfigError = 0x04;
inline constexpr std::uint16_t qualityDeviceFailure = 0x0C;
inline constexpr std::uint16_t qualityCommFailure = 0x18;

enum class Outcome {
    good,      // a complete good reply
    exception, // the device answered with a Modbus exception
    badFrame,  // bytes that cannot be the reply
    timeout,   // no whole reply within the response time-out
};

struct TagUpdate {
    enum class Kind {
        none,    // the tag is left as it is
        value,   // store `value` with good quality
        quality, // keep the value, set `quality` and the time
    };
    Kind kind = Kind::none;
    ValueRecord value;
    std::wstring text; // the value of a String tag
    std::uint16_t quality = 0;
};

struct RunTag {
    std::wstring itemId;
    std::uint16_t address = 0;
    ValueFormat format;
    std::shared_ptr<const TagLeaf> leaf = nullptr; // null: looked up by itemId
};

// What the tag `tag` of data type `dataType` receives from a transaction that ended with
// `outcome`; `reply` is the good reply for Outcome::good. A tag without an encoding takes its
// object as ever (decodeValue); one with an encoding or scaling takes its value converted to
// its data type, or qualityConfigError when the type cannot hold it. String tags take a text
// encoding's value; without one they and unknown types are never changed by polling.
TagUpdate tagUpdate(Outcome outcome, const GoodResponse* reply, const RunTag& tag, std::uint16_t dataType);
TagUpdate tagUpdate(Outcome outcome, const GoodResponse* reply, std::uint16_t address, std::uint16_t dataType);

// How a write to a device ended.
enum class WriteStatus {
    confirmed,   // the device echoed it
    exception,   // the device refused it with `exceptionCode`
    badReply,    // the reply was neither the echo nor an exception
    timeout,     // no whole reply in time
    unavailable, // not sent: the line or connection is down, the node is gone, or the line stays busy
};
struct WriteResult {
    WriteStatus status = WriteStatus::unavailable;
    std::uint8_t exceptionCode = 0;
};

// Where a write's result reaches the one who waits for it; the first result counts.
class WriteCompletion {
public:
    using Clock = std::chrono::steady_clock;
    void finish(WriteResult result) noexcept;
    // The result, or timeout when none came by `deadline`.
    WriteResult wait(Clock::time_point deadline);
    bool finished();

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<WriteResult> result_;
};

// The result a write transaction that ended so gives.
WriteResult writeResultOf(Outcome outcome, std::span<const std::uint8_t> frame, bool retired) noexcept;

struct Transaction {
    using Clock = std::chrono::steady_clock;
    // For a write, its unit and function (checkOtherUnitReply looks at them).
    ReadRequest request;
    // A write instead of a read: its reply is the echo, its result goes to `completion`.
    std::optional<WriteRequest> write;
    std::shared_ptr<WriteCompletion> completion;
    std::vector<RunTag> tags;
    Clock::duration timeout{};
    Clock::duration wire{};       // the request and its reply on the line
    Clock::time_point begunAt{};  // set by begin
    Clock::time_point readyAt{};  // set by begin: the earliest the whole reply can be there
    Clock::time_point deadline{}; // set by begin
    // Kept open and alive until the transaction has ended.
    std::shared_ptr<ModbusPort> port;
    // Of the node asked; may be null.
    std::shared_ptr<NodeDiagnostics> node;
};

class PortSchedule {
public:
    using Clock = Transaction::Clock;
    // Reads what the port has received without waiting: the count, or -1 on failure.
    using Receive = std::function<std::ptrdiff_t(std::span<std::uint8_t>)>;

    struct Finished {
        Transaction transaction;
        Outcome outcome = Outcome::timeout;
        std::vector<std::uint8_t> frame; // the reply, for Outcome::good and Outcome::exception
        bool retired = false;            // the port is to be closed now (see retire)
        ResponseError fault = ResponseError::none; // what was wrong with a bad frame
        std::vector<std::uint8_t> garbled;         // the bytes of a bad frame
        Clock::time_point endedAt{};
    };

    // `turnaround`: how long a device may take to start its reply; after a time-out the line
    // must have been quiet that long before the next request.
    explicit PortSchedule(Clock::duration frameGap = std::chrono::microseconds{1750},
                          Clock::duration turnaround = deviceTurnaround)
        : frameGap_(frameGap), turnaround_(std::max(turnaround, frameGap))
    {
    }

    // Whoever sends on the port holds its turn from awaitIdle to the send (or cancel), so that
    // the request side and writers never begin two transactions at once. A write waiting for
    // the turn goes before the request side's next read. An empty lock when `stop` was
    // requested first.
    std::unique_lock<std::mutex> takeTurn(std::stop_token stop, bool write);
    // Waits until no transaction is outstanding, leaving an expired one to the response side;
    // false when one still is at `limit`.
    bool awaitIdleUntil(Clock::time_point limit);

    // Request side. Waits until no transaction is outstanding. One whose time-out passed is
    // ended here as Outcome::timeout and handed to the caller in `expired`. False when `stop`
    // was requested first.
    bool awaitIdle(std::stop_token stop, std::optional<Finished>& expired);
    // Starts the transaction (the port must be idle): bytes still on the line are dropped (and
    // counted, see lateBytes). After a bad frame the line must first be silent for a frame gap,
    // after a time-out for the device turnaround, so that a late reply, which an RTU frame cannot
    // tell from the next one, is thrown away. False when `stop` was requested while waiting.
    // The reply is not taken before sent() (see sent).
    bool begin(Transaction transaction, const Receive& receive, std::stop_token stop = {});
    // The request side has sent the request and counted and logged it: from now on its reply
    // can end the transaction, so that no reply is counted or logged before its request.
    void sent() noexcept;
    // The request was not sent: the port is idle again and no tag is touched.
    void cancel() noexcept;

    // The port's node is gone: no transaction begins any more. True when none is outstanding, so
    // that the port can be closed now; otherwise the one outstanding ends as Finished::retired.
    bool retire();
    bool retired() const;
    // The outstanding transaction of a retired port, ended at once (the threads stop).
    std::optional<Finished> endRetired();

    // Response side: takes what the port received and, once the reply is decided or the
    // time-out passed, ends the transaction. With `only`, nothing unless the transaction
    // outstanding is that write's (its writer may wait for the echo itself).
    std::optional<Finished> service(const Receive& receive, Clock::time_point now,
                                    const WriteCompletion* only = nullptr);

    bool pending() const;
    // Bytes dropped before a transaction began: late replies and other strays, in all.
    std::uint64_t lateBytes() const noexcept { return lateBytes_.load(std::memory_order_relaxed); }
    // When the outstanding transaction next wants service: not before its reply can be whole,
    // then every `interval`, and at its deadline.
    std::optional<Clock::time_point> nextService(Clock::time_point now, Clock::duration interval) const;

private:
    // The reply at the front of the buffer, past whole replies of other units.
    ResponseCheck checkLocked();
    std::optional<Finished> finishLocked(Outcome outcome, std::span<const std::uint8_t> frame,
                                         ResponseError fault = ResponseError::none);
    void drain(const Receive& receive, std::stop_token stop);

    const Clock::duration frameGap_;
    const Clock::duration turnaround_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<Transaction> pending_;
    bool sending_ = false; // pending_ is begun, its request not yet sent()
    // How long the line must be quiet before the next transaction begins.
    Clock::duration settle_{};
    std::atomic<std::uint64_t> lateBytes_{0};
    bool retired_ = false;
    ReceiveBuffer buffer_;
    std::mutex turn_;
    std::atomic<int> writersWaiting_{0};
};

} // namespace ferrox::modbus
