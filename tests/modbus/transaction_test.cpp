/*
 * Checks how the request side and the response side of a Modbus RTU port share one transaction,
 * and what its ending does to the tags. In the schedule tests, begin clears the line, sent lets a
 * reply be taken, and service reads through a receive function until the transaction has an
 * outcome. The current time is an argument of service, so a long time-out can pass without a wait.
 * The tag tests check a reply frame against its request and turn it into a value, a quality or no
 * change. The last test works out line times from the baud rate.
 */
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/line_timing.h"
#include "ferrox/modbus/transaction.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox::modbus;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = PortSchedule::Clock;

// The checksum is taken before the frame grows, and its low byte goes first, as RTU sends it. A
// frame built without this helper can carry a wrong checksum on purpose, as the rows ending in 0,
// 0 do.
Bytes withCrc(Bytes frame)
{
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Unit 17, function 3, two registers from address 0. A matching reply therefore has a byte count
// of 4 and is 9 bytes long with its checksum; goodReply carries 0x1234 and 0x00C8, which is 200.
constexpr ReadRequest holding{17, 3, 0, 2};
const Bytes goodReply = withCrc({17, 3, 4, 0x12, 0x34, 0x00, 0xC8});
// The function code with its high bit set, 3 becoming 0x83, marks an exception; the next byte is
// the exception code.
const Bytes exceptionReply = withCrc({17, 0x83, 2});
// Unit 16's answers on the same line.
const Bytes otherReply = withCrc({16, 3, 4, 0x56, 0x78, 0x00, 0x01});
// An exception to function 4, which this unit's request did not use: another unit's frame has to
// be measured by its own function code.
const Bytes otherException = withCrc({16, 0x84, 2});

// A line that hands out what has "arrived", one piece per read.
struct Line {
    // Each entry is handed out by one read, so the split into entries decides where a frame is
    // cut.
    std::deque<Bytes> arrived;
    // Counts reads that find nothing as well, which lets a test prove that the line was not
    // touched at all.
    int reads = 0;
    // The returned function keeps a pointer to this Line, so the Line must outlive it. A piece is
    // copied whole, so it must fit the buffer passed in.
    PortSchedule::Receive receive()
    {
        return [this](std::span<std::uint8_t> into) -> std::ptrdiff_t {
            ++reads;
            // Zero bytes means that nothing has arrived; it does not end the transaction.
            if (arrived.empty())
                return 0;
            Bytes piece = std::move(arrived.front());
            arrived.pop_front();
            std::copy(piece.begin(), piece.end(), into.begin());
            return static_cast<std::ptrdiff_t>(piece.size());
        };
    }
};

// Takes its first argument by value and appends to that copy, so the shared reply constants stay
// as they are.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The default time-out of one hour is far longer than a test runs. A test that wants the time-out
// passes service a later time or gives a short one here.
Transaction transaction(Clock::duration timeout = 1h, ReadRequest request = holding)
{
    Transaction t;
    t.request = request;
    // One tag for each of the two registers requested; the tests check that both come back with
    // the finished transaction.
    t.tags = {{L"N.a", 0, {}}, {L"N.b", 1, {}}};
    t.timeout = timeout;
    return t;
}

// Begins the transaction and sends its request, as the request side does.
bool sendOn(PortSchedule& schedule, Transaction t, const PortSchedule::Receive& receive)
{
    // begin is given the receive function because it reads away what is still on the line before
    // the request goes out. It refuses on a retired port, and then sent must not follow.
    if (!schedule.begin(std::move(t), receive))
        return false;
    // Until this call service leaves the line alone, so a test that forgets it would never see its
    // reply.
    schedule.sent();
    return true;
}

// The range is half open: slice(goodReply, 0, 4) gives 17, 3, 4, 0x12, and slice(goodReply, 4, 9)
// the five bytes after them.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to)
{
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}

// Each inner list of a row arrives before one call of service, so a row says both where the reply
// is cut and at which call it must be decided. The requests all ask for two registers of unit 17.
TEST(PortSchedule, decidesEachTransactionFromTheBytesOfItsReply)
{
    struct Case {
        std::string name;
        std::vector<std::vector<Bytes>> arrivals; // the pieces that arrive before each service
        std::optional<Outcome> outcome;           // after the last service
        std::size_t services;                     // services until the outcome
    };
    // A wrong byte count is one that does not fit the request: two registers need 4 bytes, so a
    // reply with a count of 2 fails even with a right checksum. Incomplete frames stay undecided,
    // whichever unit they come from, while a whole frame with a bad checksum ends the transaction
    // at once.
    const Case cases[] = {
        {"a good reply at once", {{goodReply}}, Outcome::good, 1},
        {"a good reply in pieces", {{slice(goodReply, 0, 1)}, {slice(goodReply, 1, 4)}, {slice(goodReply, 4, 9)}},
         Outcome::good, 3},
        {"a reply in pieces that arrive together", {{slice(goodReply, 0, 2), slice(goodReply, 2, 9)}}, Outcome::good, 1},
        {"an exception reply", {{exceptionReply}}, Outcome::exception, 1},
        // A line shared with other devices: their late replies are passed over.
        {"another unit's reply, then this one", {{otherReply}, {goodReply}}, Outcome::good, 2},
        {"another unit's replies and this one together", {{concat(concat(otherReply, otherException), goodReply)}},
         Outcome::good, 1},
        {"another unit's reply alone", {{otherReply}, {}}, std::nullopt, 2},
        {"half of another unit's reply", {{slice(otherReply, 0, 4)}, {}}, std::nullopt, 2},
        {"another unit's reply with a broken checksum", {{Bytes{16, 3, 4, 0x12, 0x34, 0x00, 0xC8, 0, 0}}},
         Outcome::badFrame, 1},
        {"another unit's write echo, then this reply", {{withCrc({16, 6, 0, 1, 0, 2})}, {goodReply}}, Outcome::good, 2},
        {"another unit's frame of a function never sent", {{withCrc({16, 8, 0, 1, 0, 2})}}, Outcome::badFrame, 1},
        {"another function", {{withCrc({17, 4, 4, 0x12, 0x34, 0x00, 0xC8})}}, Outcome::badFrame, 1},
        {"a wrong byte count", {{withCrc({17, 3, 2, 0x12, 0x34})}}, Outcome::badFrame, 1},
        {"a broken checksum", {{Bytes{17, 3, 4, 0x12, 0x34, 0x00, 0xC8, 0, 0}}}, Outcome::badFrame, 1},
        {"half a reply", {{slice(goodReply, 0, 5)}, {}}, std::nullopt, 2},
        {"nothing", {{}, {}}, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        PortSchedule schedule;
        // The transaction begins on an empty line. Pieces queued before this would be thrown away
        // by begin as leftovers.
        ASSERT_TRUE(sendOn(schedule, transaction(), line.receive()));
        std::optional<PortSchedule::Finished> finished;
        std::size_t services = 0;
        for (const auto& pieces : c.arrivals) {
            // An outcome before the last group is a failure: nothing may be decided while the row
            // still has bytes to deliver.
            ASSERT_FALSE(finished);
            // All pieces of a group are queued before the call, so the row with two pieces in one
            // group passes only if service keeps reading after the first piece.
            line.arrived.insert(line.arrived.end(), pieces.begin(), pieces.end());
            finished = schedule.service(line.receive(), Clock::now());
            ++services;
        }
        // The loop runs once for each group, so this also catches a row whose expected count does
        // not match its arrivals.
        EXPECT_EQ(services, c.services);
        // Without an outcome the transaction must stay outstanding, ready to take the rest of its
        // reply.
        if (!c.outcome) {
            EXPECT_FALSE(finished);
            EXPECT_TRUE(schedule.pending());
            continue;
        }
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->outcome, *c.outcome);
        EXPECT_EQ(finished->transaction.tags.size(), 2u);
        EXPECT_FALSE(schedule.pending());
        // The frame holds this unit's reply alone. In the row where three frames arrive together,
        // the 9 and 5 bytes of unit 16 in front of it must be gone.
        if (c.outcome == Outcome::good) {
            EXPECT_EQ(finished->frame, goodReply);
        }
    }
}

TEST(PortSchedule, aReplyThatDoesNotComeInTimeEndsAsATimeOut)
{
    Line line;
    PortSchedule schedule;
    ASSERT_TRUE(sendOn(schedule, transaction(50ms), line.receive()));
    // Four of nine bytes: enough to begin a reply but not to decide it, so the next call has to
    // end by time and not by content.
    line.arrived.push_back(slice(goodReply, 0, 4));
    EXPECT_FALSE(schedule.service(line.receive(), Clock::now()));
    // The 50 ms began before this line, so 51 ms from now is past the deadline however fast the
    // test ran. The bytes already received do not extend it.
    const auto finished = schedule.service(line.receive(), Clock::now() + 51ms);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome, Outcome::timeout);
    EXPECT_FALSE(schedule.pending());
    // Nothing outstanding: the response side reads nothing.
    const int reads = line.reads;
    // Reading here would take bytes that belong to no transaction, so the read count must stay the
    // same.
    EXPECT_FALSE(schedule.service(line.receive(), Clock::now()));
    EXPECT_EQ(line.reads, reads);
}

// RTU replies carry no transaction number: what is left on the line after a failed
// transaction must not be taken for the answer to the next request.
TEST(PortSchedule, aLateReplyIsNotTakenForTheNextOne)
{
    struct Case {
        std::string name;
        // Empty in the time-out row, where the first transaction gets nothing at all.
        Bytes first;     // arrives for the first transaction
        Bytes leftover;  // still arrives before the second one begins
    };
    // The leftover is the same frame as the right answer in each row. Its content cannot give it
    // away, so only the clearing of the line before the request keeps it out.
    const Case cases[] = {
        {"after a time-out", {}, goodReply},
        {"after a bad frame", Bytes{16}, goodReply},
        {"after a reply followed by more bytes", concat(goodReply, slice(goodReply, 0, 3)), goodReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        PortSchedule schedule(1ms);
        ASSERT_TRUE(sendOn(schedule, transaction(), line.receive()));
        if (!c.first.empty())
            line.arrived.push_back(c.first);
        // Two hours from now is past the one-hour time-out, so the first transaction ends here
        // even when its bytes do not decide it. The outcome itself is not checked, as it differs
        // from row to row.
        ASSERT_TRUE(schedule.service(line.receive(), Clock::now() + 2h));

        line.arrived.push_back(c.leftover);
        ASSERT_TRUE(sendOn(schedule, transaction(), line.receive()));
        // begin has read the leftover off the line before the second request counts as sent.
        EXPECT_TRUE(line.arrived.empty());
        // An empty line alone would not show that the bytes are gone: were they kept in a buffer,
        // this call would finish with them.
        EXPECT_FALSE(schedule.service(line.receive(), Clock::now()));
        line.arrived.push_back(goodReply);
        const auto second = schedule.service(line.receive(), Clock::now());
        ASSERT_TRUE(second);
        EXPECT_EQ(second->outcome, Outcome::good);
    }
}

// A device that starts its reply only after the time-out: the line is empty when the next
// request is about to go out, and the reply arrives a moment later. It must not be taken for
// the reply to that request, which has the same unit, function and byte count.
TEST(PortSchedule, aReplyThatStartsAfterTheTimeOutIsThrownAwayBeforeTheNextRequest)
{
    // Both replies fit either request in unit, function and byte count. They differ in their data
    // only, so the comparison of the frame at the end shows which one was taken.
    const Bytes late = withCrc({17, 3, 4, 0x11, 0x11, 0x22, 0x22}); // the answer to registers 0..1
    const Bytes next = withCrc({17, 3, 4, 0x0A, 0x0A, 0x0B, 0x0B});  // the answer to registers 10..11
    constexpr auto turnaround = 120ms;
    constexpr auto lateBy = 40ms; // after the line was found empty

    std::mutex lock;
    // Stays empty until the first read, which sets the moment of the late reply. The delay thus
    // counts from the time the line was found empty, not from the start of the test.
    std::optional<Clock::time_point> lateAt;
    bool lateSent = false;
    Bytes pending;
    // The first read finds nothing and starts the 40 ms. The first read after they have passed
    // delivers the late frame, once; later reads give whatever the test has put into pending.
    const PortSchedule::Receive receive = [&](std::span<std::uint8_t> into) -> std::ptrdiff_t {
        std::lock_guard guard(lock);
        if (!lateAt) {
            lateAt = Clock::now() + lateBy;
            return 0;
        }
        if (!lateSent && Clock::now() >= *lateAt) {
            // Set before the bytes are handed out, so the late reply cannot come a second time and
            // spoil the reply to the new request.
            lateSent = true;
            pending = late;
        }
        const std::size_t n = pending.size();
        std::copy(pending.begin(), pending.end(), into.begin());
        pending.clear();
        return static_cast<std::ptrdiff_t>(n);
    };

    // The second argument is the time the line must stay quiet after a time-out before the next
    // request may go out.
    PortSchedule schedule(1ms, turnaround);
    // The first transaction uses a line that is silent throughout, not the receive function above,
    // so the 40 ms do not start before the second begin.
    ASSERT_TRUE(sendOn(schedule, transaction(), [](std::span<std::uint8_t>) -> std::ptrdiff_t { return 0; }));
    const auto first = schedule.service([](std::span<std::uint8_t>) -> std::ptrdiff_t { return 0; },
                                        Clock::now() + 2h);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->outcome, Outcome::timeout);

    const auto started = Clock::now();
    // This begin has to go on reading after it finds the line empty. Had it returned at once, the
    // late frame would have come in after sent and passed for the answer.
    ASSERT_TRUE(sendOn(schedule, transaction(1h, {17, 3, 10, 2}), receive));
    EXPECT_TRUE(lateSent) << "the next request went out before the late reply could arrive";
    // The quiet time starts again with the late bytes: 40 ms until they arrive and 120 ms of
    // silence after them make at least 160 ms.
    EXPECT_GE(Clock::now() - started, lateBy + turnaround);
    // All 9 bytes of the late frame are counted as thrown away.
    EXPECT_EQ(schedule.lateBytes(), late.size());
    {
        std::lock_guard guard(lock);
        pending = next;
    }
    // The transaction now sees only the new reply, and it must be this frame and not the late one.
    const auto second = schedule.service(receive, Clock::now());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, Outcome::good);
    EXPECT_EQ(second->frame, next);
}

TEST(PortSchedule, theRequestSideWaitsForTheTransactionToEnd)
{
    Line line;
    PortSchedule schedule;
    std::optional<PortSchedule::Finished> expired;
    // With nothing outstanding the wait ends at once. The default stop token can never ask for a
    // stop, so a false here could not come from one.
    ASSERT_TRUE(schedule.awaitIdle({}, expired));
    EXPECT_FALSE(expired);

    ASSERT_TRUE(sendOn(schedule, transaction(), line.receive()));
    // Plays the response side. It alone touches the line while the main thread waits, and its call
    // of service is the one that receives the finished transaction.
    std::jthread responder([&] {
        std::this_thread::sleep_for(20ms);
        line.arrived.push_back(goodReply);
        EXPECT_TRUE(schedule.service(line.receive(), Clock::now()));
    });
    ASSERT_TRUE(schedule.awaitIdle({}, expired));
    // The responder got the result, so the waiter must not get it too; otherwise one transaction
    // would be handled twice.
    EXPECT_FALSE(expired);
    EXPECT_FALSE(schedule.pending());
    // The join must come before the line is used again here, as Line has no lock of its own.
    responder.join();

    // Nobody answers: the wait ends at the deadline with the timed-out transaction.
    ASSERT_TRUE(sendOn(schedule, transaction(30ms), line.receive()));
    // No thread calls service now, so the waiting side ends the transaction itself after 30 ms and
    // hands it out through expired. The wait still returns true because the port is idle.
    ASSERT_TRUE(schedule.awaitIdle({}, expired));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->outcome, Outcome::timeout);

    // A request that was not sent leaves the port idle at once.
    ASSERT_TRUE(schedule.begin(transaction(), line.receive()));
    // Takes back a transaction that was begun but not sent, so there is no reply or deadline to
    // wait for.
    schedule.cancel();
    // Still holds the timed-out transaction from above; without the reset the check below would
    // fail for the wrong reason.
    expired.reset();
    ASSERT_TRUE(schedule.awaitIdle({}, expired));
    EXPECT_FALSE(expired);

    // A stop ends the wait.
    ASSERT_TRUE(sendOn(schedule, transaction(), line.receive()));
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // The time-out is one hour, so only the stop can end this wait. False tells the caller that
    // the port is not idle, and the transaction stays outstanding.
    EXPECT_FALSE(schedule.awaitIdle(stop.get_token(), expired));
    EXPECT_TRUE(schedule.pending());
}

// The request side counts and logs its request after the write: a reply that comes first waits
// until then, so that no reply is counted or logged before its request.
TEST(PortSchedule, aReplyIsTakenOnlyOnceItsRequestIsSent)
{
    Line line;
    PortSchedule schedule;
    ASSERT_TRUE(schedule.begin(transaction(), line.receive()));
    line.arrived.push_back(goodReply);
    // Taken after begin, which may read the line itself while clearing it.
    const int readsBefore = line.reads;
    // The reply is complete and waiting, yet service must neither take it nor read it before sent
    // has been called.
    EXPECT_FALSE(schedule.service(line.receive(), Clock::now()));
    EXPECT_EQ(line.reads, readsBefore) << "the reply stays on the line";
    EXPECT_TRUE(schedule.pending());

    schedule.sent();
    const auto finished = schedule.service(line.receive(), Clock::now());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome, Outcome::good);
    EXPECT_EQ(finished->frame, goodReply);
}

// A deleted node's port: closed when no transaction uses it any more, never while one does.
TEST(PortSchedule, aRetiredPortBeginsNothingAndItsLastTransactionSaysSo)
{
    Line line;
    {
        PortSchedule idle;
        // True tells the caller that it may close the port itself. False, as for the busy port
        // below, leaves the closing to whoever ends the last transaction.
        EXPECT_TRUE(idle.retire()); // nothing outstanding: close now
        EXPECT_FALSE(idle.begin(transaction(), line.receive()));
        EXPECT_FALSE(idle.pending());
    }
    PortSchedule busy;
    ASSERT_TRUE(sendOn(busy, transaction(), line.receive()));
    EXPECT_FALSE(busy.retire());
    line.arrived.push_back(goodReply);
    const auto finished = busy.service(line.receive(), Clock::now());
    ASSERT_TRUE(finished);
    // Tells the side that ended the transaction that the port has been retired, so that it can do
    // the closing.
    EXPECT_TRUE(finished->retired);
    EXPECT_FALSE(busy.begin(transaction(), line.receive()));

    // The threads stop while the last transaction is still outstanding.
    PortSchedule stopped;
    // Gives nothing on a port that is not retired, whether it is idle as here or has a transaction
    // outstanding as below.
    EXPECT_FALSE(stopped.endRetired());
    ASSERT_TRUE(sendOn(stopped, transaction(), line.receive()));
    EXPECT_FALSE(stopped.endRetired()); // not retired: left to the response side
    EXPECT_FALSE(stopped.retire());
    // Ends the outstanding transaction without a reply and without waiting for its deadline, since
    // no thread is left to serve it.
    const auto ended = stopped.endRetired();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->retired);
    EXPECT_FALSE(stopped.pending());
}

TEST(TagUpdate, followsTheWayTheTransactionEnded)
{
    // The reply starts at address 0, so address 0 is 0x1234 and address 1 is 0x00C8. The good rows
    // read their values from it.
    const auto reply = GoodResponse::check(holding, goodReply);
    ASSERT_TRUE(reply);
    struct Case {
        Outcome outcome;
        std::uint16_t address;
        std::uint16_t dataType;
        TagUpdate::Kind kind;
        std::uint64_t bits;
        std::uint16_t quality;
    };
    // A type that takes no register value, such as a String or Null, is left alone by each ending
    // tried here. For the numeric types an exception means that the device answered with a
    // failure, while a bad frame or a time-out counts as failed communication.
    const Case cases[] = {
        {Outcome::good, 0, vtI4, TagUpdate::Kind::value, 0x1234, 0},
        {Outcome::good, 1, vtI4, TagUpdate::Kind::value, 200, 0},
        {Outcome::good, 1, vtI1, TagUpdate::Kind::value, 0xC8, 0},
        {Outcome::good, 0, vtBstr, TagUpdate::Kind::none, 0, 0},
        {Outcome::good, 0, vtNull, TagUpdate::Kind::none, 0, 0},
        {Outcome::exception, 0, vtR4, TagUpdate::Kind::quality, 0, qualityDeviceFailure},
        {Outcome::badFrame, 0, vtR8, TagUpdate::Kind::quality, 0, qualityCommFailure},
        {Outcome::timeout, 1, vtI1, TagUpdate::Kind::quality, 0, qualityCommFailure},
        {Outcome::timeout, 1, vtBstr, TagUpdate::Kind::none, 0, 0},
        {Outcome::exception, 1, vtEmpty, TagUpdate::Kind::none, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "outcome " << int(c.outcome) << " address " << c.address << " type "
                                        << c.dataType);
        // Only a good outcome comes with a reply; for the others the pointer is null and must not
        // be needed.
        const TagUpdate u = tagUpdate(c.outcome, c.outcome == Outcome::good ? &*reply : nullptr, c.address, c.dataType);
        EXPECT_EQ(u.kind, c.kind);
        if (u.kind == TagUpdate::Kind::value) {
            EXPECT_EQ(u.value.vt, c.dataType);
            // Just the bits that the type uses are compared: the low byte for vtI1, so 200 is seen
            // as 0xC8, and the low 32 bits for the others.
            EXPECT_EQ(u.value.bits & (c.dataType == vtI1 ? 0xFFu : 0xFFFFFFFFu), c.bits);
        }
        if (u.kind == TagUpdate::Kind::quality) {
            EXPECT_EQ(u.quality, c.quality);
        }
    }
}

TEST(TagUpdate, anEncodedTagTakesItsRegistersAsItsDataType)
{
    // Registers 100 to 109: 123.456 as float, -2 as int16, "PUMP-07", -2 as int32, 0x8001.
    const ReadRequest request{17, 4, 100, 10};
    // Ten registers give a byte count of 20. The seven characters of the text fill registers 103
    // to 106 with one zero byte at the end, which must not show up in the string.
    const Bytes frame = withCrc({17, 4, 20, 0x42, 0xF6, 0xE9, 0x79, 0xFF, 0xFE, 'P', 'U', 'M', 'P', '-', '0', '7', 0,
                                 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x01});
    const auto reply = GoodResponse::check(request, frame);
    ASSERT_TRUE(reply);
    // The length counts registers, so a text of length 4 covers 8 bytes. The bit number counts
    // from the lowest bit, 0, to 15.
    const auto f = [](Encoding e, std::uint16_t length = 0, std::uint8_t bit = 0) {
        ValueFormat v;
        v.encoding = e;
        v.length = length;
        v.bit = bit;
        return v;
    };
    // Raw 0 to 65535 becomes 0 to 100 without a clamp. Register 102 holds 0xFFFE, read unsigned as
    // 65534, which gives about 99.998.
    ValueFormat percent;
    percent.scaling = Scaling{0, 65535, 0, 100, false};
    // Swapping the two bytes of 0xFFFE gives 0xFEFF.
    ValueFormat swapped;
    swapped.byteSwap = true;
    // Raw 0 to 10 becomes 0 to 1. The signed value -2 would give -0.2, which the clamp raises to
    // 0.
    ValueFormat clampedInt16 = f(Encoding::int16);
    clampedInt16.scaling = Scaling{0, 10, 0, 1, true};
    struct Case {
        const char* what;
        std::uint16_t address;
        ValueFormat format;
        std::uint16_t dataType;
        TagUpdate::Kind kind;
        double number;        // of a value
        std::wstring text;    // of a String's value
        std::uint16_t quality = 0;
    };
    // A value that its type cannot hold, such as -2 in an unsigned Word or 0xFEFF in a Byte, gives
    // a configuration error quality and not a cut-off value. The float at 109 would need register
    // 110, which the reply does not have, so the tag is left unchanged. Bits 15 and 1 of 0x8001
    // are on and off, and a true vtBool is -1.
    const Case cases[] = {
        {"a float", 100, f(Encoding::float32), vtR4, TagUpdate::Kind::value, 123.456f, {}},
        {"a float as Long", 100, f(Encoding::float32), vtI4, TagUpdate::Kind::value, 123, {}},
        {"an int16", 102, f(Encoding::int16), vtI2, TagUpdate::Kind::value, -2, {}},
        {"an int16 as Word", 102, f(Encoding::int16), vtUI2, TagUpdate::Kind::quality, 0, {}, qualityConfigError},
        {"a text", 103, f(Encoding::text, 4), vtBstr, TagUpdate::Kind::value, 0, L"PUMP-07"},
        {"an int32", 107, f(Encoding::int32), vtI4, TagUpdate::Kind::value, -2, {}},
        {"bit 15", 109, f(Encoding::bit, 0, 15), vtBool, TagUpdate::Kind::value, -1, {}},
        {"bit 1", 109, f(Encoding::bit, 0, 1), vtBool, TagUpdate::Kind::value, 0, {}},
        {"a register scaled", 102, percent, vtR8, TagUpdate::Kind::value, 65534 * 100.0 / 65535, {}},
        {"an int16 scaled and clamped", 102, clampedInt16, vtR8, TagUpdate::Kind::value, 0, {}},
        {"the default register swapped", 102, swapped, vtUI2, TagUpdate::Kind::value, 0xFEFF, {}},
        {"the default register swapped as Byte", 102, swapped, vtI1, TagUpdate::Kind::quality, 0, {}, qualityConfigError},
        {"a float past the reply", 109, f(Encoding::float32), vtR4, TagUpdate::Kind::none, 0, {}},
        {"a text as Long is left alone", 103, f(Encoding::text, 4), vtI4, TagUpdate::Kind::none, 0, {}},
        {"a float into a String is left alone", 100, f(Encoding::float32), vtBstr, TagUpdate::Kind::none, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TagUpdate u = tagUpdate(Outcome::good, &*reply, RunTag{L"t", c.address, c.format}, c.dataType);
        ASSERT_EQ(u.kind, c.kind);
        if (u.kind == TagUpdate::Kind::quality) {
            EXPECT_EQ(u.quality, c.quality);
        }
        if (u.kind != TagUpdate::Kind::value)
            continue;
        EXPECT_EQ(u.value.vt, c.dataType);
        // Each type is read from its own member of the union. The expected number is a double, and
        // 123.456f widens to it exactly, so the float can be compared for equality.
        switch (c.dataType) {
        case vtBstr: EXPECT_EQ(u.text, c.text); break;
        case vtR4: EXPECT_EQ(u.value.fltVal, c.number); break;
        case vtR8: EXPECT_DOUBLE_EQ(u.value.dblVal, c.number); break;
        case vtI4: EXPECT_EQ(u.value.lVal, c.number); break;
        case vtI2: EXPECT_EQ(u.value.iVal, c.number); break;
        case vtUI2: EXPECT_EQ(u.value.uiVal, c.number); break;
        case vtBool: EXPECT_EQ(u.value.boolVal, c.number); break;
        // Makes a new row with another type fail here instead of passing unchecked.
        default: ADD_FAILURE() << "no case for the type";
        }
    }
    // Coils and inputs are 0 or 1, scaled when the format says so.
    const ReadRequest coils{17, 1, 0, 3};
    // The lowest bit is the first coil, so 0b101 means coils 0 and 2 are on and coil 1 is off.
    const Bytes bits = withCrc({17, 1, 1, 0b101});
    const auto bitReply = GoodResponse::check(coils, bits);
    ASSERT_TRUE(bitReply);
    ValueFormat tenfold;
    tenfold.scaling = Scaling{0, 1, 0, 10, false};
    tenfold.byteSwap = true; // means nothing for a bit
    const TagUpdate on = tagUpdate(Outcome::good, &*bitReply, RunTag{L"c", 2, tenfold}, vtR8);
    ASSERT_EQ(on.kind, TagUpdate::Kind::value);
    // Coil 2 is on, and raw 1 lies at the upper end of 0 to 1, so it becomes 10.
    EXPECT_EQ(on.value.dblVal, 10);
    const TagUpdate off = tagUpdate(Outcome::good, &*bitReply, RunTag{L"c", 1, swapped}, vtBool);
    ASSERT_EQ(off.kind, TagUpdate::Kind::value);
    EXPECT_EQ(off.value.boolVal, 0);

    // A String of a text encoding learns of failures too; one without an encoding does not.
    EXPECT_EQ(tagUpdate(Outcome::exception, nullptr, RunTag{L"t", 103, f(Encoding::text, 4)}, vtBstr).quality,
              qualityDeviceFailure);
    // Without an encoding the String is not driven by this transaction, so even a time-out leaves
    // its quality as it was.
    EXPECT_EQ(tagUpdate(Outcome::timeout, nullptr, RunTag{L"t", 103, {}}, vtBstr).kind, TagUpdate::Kind::none);
}

// Times are rounded up to the next microsecond, so a wait is never shorter than the bytes need.
// 263 bytes of 11 bits are 2893 bits, at 9600 baud 301354.2 microseconds, hence 301355.
TEST(ResponseTimeout, coversTheRequestAndTheReplyOnTheLineAndTheDeviceTurnaround)
{
    // 8 + 255 bytes of 11 bits at 9600 baud: 301.4 ms on the line.
    EXPECT_EQ(wireTime(9600, 8 + 255), 301355us);
    EXPECT_EQ(responseTimeout(9600, 8, 255), 301355us + deviceTurnaround);
    EXPECT_EQ(responseTimeout(115200, 8, 7), 1433us + deviceTurnaround);
    // A baud rate of 0 adds no line time, so only the turnaround remains and nothing is divided by
    // zero.
    EXPECT_EQ(responseTimeout(0, 8, 7), std::chrono::microseconds(deviceTurnaround));
    // 3.5 characters of 11 bits are 38.5 bits, at 9600 baud 4010.4 microseconds, rounded up to
    // 4011.
    EXPECT_EQ(frameGap(9600), 4011us);
    // 3.5 characters up to 19,200 baud, the fixed gap only above it.
    EXPECT_EQ(frameGap(19200), 2006us);
    EXPECT_EQ(frameGap(19201), 1750us);
    EXPECT_EQ(frameGap(115200), 1750us);
}

} // namespace
