/*
 * Takes one transaction at a time through a port and turns its ending into tag updates and write
 * results. The sender takes the turn, waits for idle and calls begin, which drains the line and
 * sets pending_; sent() then lets service collect the reply in buffer_. An ending goes through
 * finishLocked, which also picks settle_, the quiet that the next begin must wait out. mutex_
 * guards this shared state, while turn_ just orders the senders and is held across several calls.
 */
#include "ferrox/modbus/transaction.h"

#include <algorithm>
#include <array>
#include <thread>

namespace ferrox::modbus {
namespace {

bool isLegacyType(std::uint16_t dataType)
{
    return dataType == vtI1 || dataType == vtI4 || dataType == vtR4 || dataType == vtR8;
}

// A line that never falls silent is given up on after this long.
constexpr std::chrono::milliseconds settleLimit{1000};

// The value a good reply gives the tag, or why it gives none.
void takeValue(const GoodResponse& reply, const RunTag& tag, bool asEver, std::uint16_t dataType, TagUpdate& update)
{
    const ValueFormat& format = tag.format;
    // A default format bypasses the encodings, and an object the reply does not cover leaves the
    // update at Kind::none.
    if (asEver) {
        if (const auto v = reply.value(tag.address, dataType)) {
            update.kind = TagUpdate::Kind::value;
            update.value = *v;
        }
        return;
    }
    if (format.encoding == Encoding::text) {
        if (dataType != vtBstr)
            return;
        const auto bytes = reply.registers(tag.address, registerCount(format));
        if (bytes && decodeText(format, *bytes, update.text)) {
            update.kind = TagUpdate::Kind::value;
            update.value.vt = vtBstr;
        }
        return;
    }
    // registers() is empty both for coils and for a range the reply does not cover, so the
    // one-register probe below tells them apart. A two-register format at the last address of a
    // register reply thus gives no update instead of being read as a bit.
    Decoded decoded = Decoded::none;
    if (const auto bytes = reply.registers(tag.address, registerCount(format))) {
        decoded = decodeAs(format, *bytes, dataType, update.value);
    } else if (!reply.registers(tag.address, 1)) {
        // A coil or input, 0 or 1, scaled when the format says so.
        if (const auto bit = reply.object(tag.address)) {
            Number raw;
            raw.kind = Number::Kind::real;
            raw.d = format.scaling ? scale(*format.scaling, *bit) : *bit;
            decoded = toDataType(raw, dataType, update.value) ? Decoded::value : Decoded::doesNotFit;
        }
    }
    if (decoded == Decoded::value) {
        update.kind = TagUpdate::Kind::value;
    } else if (decoded == Decoded::doesNotFit) {
        update.kind = TagUpdate::Kind::quality;
        update.quality = qualityConfigError;
        update.value = {};
    }
}

} // namespace

TagUpdate tagUpdate(Outcome outcome, const GoodResponse* reply, const RunTag& tag, std::uint16_t dataType)
{
    TagUpdate update;
    const bool asEver = tag.format == ValueFormat{};
    // Tested before the outcome, so a tag whose type does not suit its format keeps its quality
    // even after a time-out or an exception.
    if (asEver ? !isLegacyType(dataType) : !fitsType(tag.format, dataType))
        return update;
    switch (outcome) {
    case Outcome::good:
        if (reply)
            takeValue(*reply, tag, asEver, dataType, update);
        break;
    case Outcome::exception:
        update.kind = TagUpdate::Kind::quality;
        update.quality = qualityDeviceFailure;
        break;
    case Outcome::badFrame:
    case Outcome::timeout:
        update.kind = TagUpdate::Kind::quality;
        update.quality = qualityCommFailure;
        break;
    }
    return update;
}

TagUpdate tagUpdate(Outcome outcome, const GoodResponse* reply, std::uint16_t address, std::uint16_t dataType)
{
    // The empty format selects the path without an encoding, so a String tag gets Kind::none here.
    return tagUpdate(outcome, reply, RunTag{{}, address, {}}, dataType);
}

void WriteCompletion::finish(WriteResult result) noexcept
{
    {
        std::lock_guard lock(mutex_);
        // A later result is dropped without waking anyone; the waiter was already notified for the
        // first.
        if (result_)
            return;
        result_ = result;
    }
    done_.notify_all();
}

WriteResult WriteCompletion::wait(Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    done_.wait_until(lock, deadline, [&] { return result_.has_value(); });
    // The time-out is returned but not stored, so finished() stays false and a result that comes
    // later can still be recorded.
    return result_ ? *result_ : WriteResult{WriteStatus::timeout, 0};
}

bool WriteCompletion::finished()
{
    std::lock_guard lock(mutex_);
    return result_.has_value();
}

WriteResult writeResultOf(Outcome outcome, std::span<const std::uint8_t> frame, bool retired) noexcept
{
    // Comes before the outcome: a write on a retired port is reported unavailable even if its echo
    // arrived.
    if (retired)
        return {WriteStatus::unavailable, 0};
    switch (outcome) {
    case Outcome::good:
        return {WriteStatus::confirmed, 0};
    case Outcome::exception:
        // The code follows the unit and function bytes; a frame too short to hold it gives 0.
        return {WriteStatus::exception, frame.size() > 2 ? frame[2] : std::uint8_t{0}};
    case Outcome::badFrame:
        return {WriteStatus::badReply, 0};
    case Outcome::timeout:
        break;
    }
    return {WriteStatus::timeout, 0};
}

std::unique_lock<std::mutex> PortSchedule::takeTurn(std::stop_token stop, bool write)
{
    if (write) {
        // Counted before blocking on turn_, so readers hold back while this writer waits. Once it
        // owns the turn the count can drop, because the lock itself now keeps the others out.
        ++writersWaiting_;
        std::unique_lock turn(turn_);
        --writersWaiting_;
        return turn;
    }
    for (;;) {
        while (writersWaiting_.load() > 0) {
            if (stop.stop_requested())
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        if (stop.stop_requested())
            return {};
        std::unique_lock turn(turn_);
        // A writer may have registered while this thread was blocked on turn_. In that case the
        // lock is released at the end of this pass and the loop waits again.
        if (writersWaiting_.load() == 0)
            return turn;
    }
}

bool PortSchedule::awaitIdleUntil(Clock::time_point limit)
{
    std::unique_lock lock(mutex_);
    // Gives the predicate's value at the limit; an expired transaction is not ended here.
    return idle_.wait_until(lock, limit, [&] { return !pending_; });
}

bool PortSchedule::awaitIdle(std::stop_token stop, std::optional<Finished>& expired)
{
    std::unique_lock lock(mutex_);
    while (pending_) {
        if (stop.stop_requested())
            return false;
        if (Clock::now() >= pending_->deadline) {
            // `expired` may be filled even though a stop makes this call return false, so the
            // caller has to look at it in both cases.
            expired = finishLocked(Outcome::timeout, {});
            break;
        }
        // Sleeps in slices of at most stopCheck, because a stop request does not notify idle_.
        // With the deadline 3 ms away the slice is 3 ms, otherwise 5 ms.
        const Clock::time_point until = std::min<Clock::time_point>(pending_->deadline, Clock::now() + stopCheck);
        idle_.wait_until(lock, until, [&] { return !pending_; });
    }
    return !stop.stop_requested();
}

void PortSchedule::drain(const Receive& receive, std::stop_token stop)
{
    std::array<std::uint8_t, 260> piece{};
    Clock::duration settle;
    {
        std::lock_guard lock(mutex_);
        settle = settle_;
    }
    // A settle time of 100 ms gives a limit of 1 s, one of 300 ms gives 1.2 s.
    const Clock::time_point limit = Clock::now() + std::max<Clock::duration>(settleLimit, 4 * settle);
    Clock::time_point quietSince = Clock::now();
    std::uint64_t dropped = 0;
    for (;;) {
        const std::ptrdiff_t n = receive(piece);
        const Clock::time_point now = Clock::now();
        if (n > 0) {
            dropped += static_cast<std::uint64_t>(n);
            // Any byte restarts the quiet period. With a settle time of zero the first empty read
            // ends the loop.
            quietSince = now;
            continue;
        }
        if (n < 0 || now - quietSince >= settle || now >= limit || stop.stop_requested())
            break;
        // A long quiet (the turnaround) is looked at less often than a frame gap.
        std::this_thread::sleep_for(std::clamp<Clock::duration>(settle / 16, std::chrono::microseconds{500},
                                                                std::chrono::milliseconds{2}));
    }
    lateBytes_.fetch_add(dropped, std::memory_order_relaxed);
}

bool PortSchedule::begin(Transaction transaction, const Receive& receive, std::stop_token stop)
{
    {
        std::lock_guard lock(mutex_);
        // Saves a retired port the drain; the same test follows it because retire() can run while
        // the mutex is free.
        if (retired_)
            return false;
    }
    // Only the request side reads an idle port, so the line is drained without the lock.
    drain(receive, stop);
    if (stop.stop_requested())
        return false;
    std::lock_guard lock(mutex_);
    if (retired_)
        return false;
    settle_ = Clock::duration::zero();
    buffer_.clear();
    // The clock starts after the drain, so settling does not use up the response time. With 20 ms
    // on the wire and a 500 ms time-out, readyAt is 20 ms and deadline 500 ms from here.
    const Clock::time_point now = Clock::now();
    transaction.begunAt = now;
    transaction.readyAt = now + transaction.wire;
    transaction.deadline = now + transaction.timeout;
    pending_ = std::move(transaction);
    // Set under the same lock as pending_, so service never sees the transaction as ready for a
    // reply before sent().
    sending_ = true;
    return true;
}

void PortSchedule::sent() noexcept
{
    std::lock_guard lock(mutex_);
    sending_ = false;
}

void PortSchedule::cancel() noexcept
{
    {
        std::lock_guard lock(mutex_);
        pending_.reset();
        sending_ = false;
        buffer_.clear();
    }
    // Wakes those waiting for idle, since no Finished will come for this transaction.
    idle_.notify_all();
}

std::optional<PortSchedule::Finished> PortSchedule::service(const Receive& receive, Clock::time_point now,
                                                            const WriteCompletion* only)
{
    std::optional<Finished> finished;
    {
        std::lock_guard lock(mutex_);
        // Returns before touching `receive`: bytes on an idle port belong to drain, and another
        // transaction's reply is not for the writer named by `only`.
        if (!pending_ || sending_ || (only && pending_->completion.get() != only))
            return std::nullopt;
        std::array<std::uint8_t, 260> piece{};
        for (;;) {
            const std::ptrdiff_t n = receive(piece);
            // A failed read is treated like an empty one; the transaction then goes on until its
            // deadline.
            if (n <= 0)
                break;
            const auto got = std::span<const std::uint8_t>(piece).first(static_cast<std::size_t>(n));
            // The buffer took less than it was offered, so the data exceeds what it can hold and
            // the reply is given up as a bad frame.
            if (buffer_.append(got) != got.size()) {
                finished = finishLocked(Outcome::badFrame, {}, ResponseError::byteCount);
                break;
            }
            const ResponseCheck check = checkLocked();
            if (check.status == ResponseStatus::complete) {
                finished = finishLocked(Outcome::good, buffer_.bytes().first(check.length));
                break;
            }
            if (check.status == ResponseStatus::exception) {
                finished = finishLocked(Outcome::exception, buffer_.bytes().first(check.length));
                break;
            }
            if (check.status == ResponseStatus::failed) {
                finished = finishLocked(Outcome::badFrame, {}, check.error);
                break;
            }
        }
        // Checked after reading, so a whole reply already received wins over a deadline that has
        // just passed.
        if (!finished && now >= pending_->deadline)
            finished = finishLocked(Outcome::timeout, {});
    }
    if (finished)
        idle_.notify_all();
    return finished;
}

ResponseCheck PortSchedule::checkLocked()
{
    for (;;) {
        const ResponseCheck check = pending_->write ? checkWriteReply(*pending_->write, buffer_.bytes())
                                                    : buffer_.check(pending_->request);
        if (check.status != ResponseStatus::failed || check.error != ResponseError::wrongUnit)
            return check;
        // Another device's late reply on a shared line is passed over, not taken for this one.
        const ResponseCheck other = checkOtherUnitReply(pending_->request, buffer_.bytes());
        // An incomplete foreign frame means waiting for more bytes; one that cannot be a reply
        // returns the original wrongUnit failure. With unit 1 asked, a whole 7-byte reply from
        // unit 2 is consumed and the bytes behind it are checked next.
        if (other.status != ResponseStatus::complete)
            return other.status == ResponseStatus::incomplete ? other : check;
        buffer_.consume(other.length);
    }
}

std::optional<PortSchedule::Finished> PortSchedule::finishLocked(Outcome outcome, std::span<const std::uint8_t> frame,
                                                                ResponseError fault)
{
    // Needs mutex_ held and pending_ set. `frame` may point into buffer_, so it is copied before
    // the buffer is cleared below; waking waiters is left to the caller.
    Finished finished{std::move(*pending_), outcome, {frame.begin(), frame.end()}, retired_, fault, {}, Clock::now()};
    if (outcome == Outcome::badFrame)
        finished.garbled.assign(buffer_.bytes().begin(), buffer_.bytes().end());
    pending_.reset();
    sending_ = false;
    // A device that did not answer in time may still do so; anything beyond the reply, or a
    // reply that never came whole, may still be on its way.
    if (outcome == Outcome::timeout)
        settle_ = turnaround_;
    else if (outcome == Outcome::badFrame || buffer_.size() > frame.size())
        settle_ = frameGap_;
    else
        settle_ = Clock::duration::zero();
    // Cleared last, because its size was just compared: 9 bytes held for a 7-byte reply call for a
    // frame gap of quiet.
    buffer_.clear();
    return finished;
}

bool PortSchedule::retire()
{
    std::lock_guard lock(mutex_);
    // Shares the mutex with begin's final check, so either begin sees the flag and refuses, or
    // this call sees the transaction pending and returns false.
    retired_ = true;
    return !pending_;
}

bool PortSchedule::retired() const
{
    std::lock_guard lock(mutex_);
    return retired_;
}

std::optional<PortSchedule::Finished> PortSchedule::endRetired()
{
    std::lock_guard lock(mutex_);
    if (!retired_ || !pending_)
        return std::nullopt;
    // Ends it without regard to the deadline. The Finished carries retired as true, and a second
    // call finds nothing pending.
    return finishLocked(Outcome::timeout, {});
}

bool PortSchedule::pending() const
{
    std::lock_guard lock(mutex_);
    return pending_.has_value();
}

std::optional<PortSchedule::Clock::time_point> PortSchedule::nextService(Clock::time_point now,
                                                                         Clock::duration interval) const
{
    std::lock_guard lock(mutex_);
    if (!pending_)
        return std::nullopt;
    // With a 10 ms interval and readyAt 20 ms ahead, the next service is in 20 ms; after readyAt
    // it is every 10 ms, or sooner if the deadline comes first.
    const Clock::time_point next = pending_->readyAt > now ? pending_->readyAt : now + interval;
    return std::min(next, pending_->deadline);
}

} // namespace ferrox::modbus
