/*
 * Follows a write from a client's value to the result code that the client gets back.
 * writeRequestFor turns a value into coils or registers, writePdu puts them into bytes, and the
 * reply is checked against the request, over RTU with a checksum or over TCP with a header. One
 * test runs a write through PortSchedule, where begin and sent must come before service can take
 * the echo. The ending then becomes a WriteResult, which WriteCompletion hands to a waiting caller
 * and writeResultCode turns into an error code.
 */
#include "ferrox/acquisition/device_write.h"
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/transaction.h"
#include "ferrox/modbus/write_request.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_error.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ferrox::modbus;
using Bytes = std::vector<std::uint8_t>;

// The frame with its CRC appended.
Bytes rtu(Bytes frame)
{
    // Taken before the frame grows, so it covers the unit, function and data only; the low byte is
    // then appended first.
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// A PDU starts with the function code and carries no unit, so 17 does not appear in the expected
// bytes. An empty result means that the request must not be sent.
TEST(WriteRequest, takesTheFunctionThatFitsAndNeverSplitsAValue)
{
    // A coil goes out as 0xFF00 for on and 0x0000 for off, after its address with the high byte
    // first.
    EXPECT_EQ(writePdu(coilWrite(17, 0x0102, true)), (Bytes{5, 1, 2, 0xFF, 0}));
    EXPECT_EQ(writePdu(coilWrite(17, 3, false)), (Bytes{5, 0, 3, 0, 0}));
    const Bytes one{0x12, 0x34};
    // Two bytes are one register, so function 6 is enough and the data follows the address
    // directly.
    EXPECT_EQ(writePdu(registerWrite(17, 7, one)), (Bytes{6, 0, 7, 0x12, 0x34}));
    const Bytes four{0xC0, 0x04, 0, 0, 0, 0, 0, 1};
    // Eight bytes need four registers. They go out in a single function 16 request with the
    // quantity 4 and the byte count 8, so the device never gets half of a value.
    EXPECT_EQ(writePdu(registerWrite(17, 22, four)), (Bytes{16, 0, 22, 0, 4, 8, 0xC0, 0x04, 0, 0, 0, 0, 0, 1}));

    // What cannot go out gives no PDU.
    EXPECT_TRUE(writePdu({17, 5, 0, {0x1234}}).empty());               // a coil is on or off
    EXPECT_TRUE(writePdu({17, 6, 0, {1, 2}}).empty());                 // 6 takes one register
    EXPECT_TRUE(writePdu({17, 16, 0, {}}).empty());                    // 16 takes one at least
    // One more than the 123 registers that function 16 can carry in one request.
    EXPECT_TRUE(writePdu({17, 16, 0, std::vector<std::uint16_t>(124)}).empty());
    EXPECT_TRUE(writePdu({17, 16, 0xFFFF, {1, 2}}).empty());           // past the last address
    EXPECT_TRUE(writePdu({17, 3, 0, {1}}).empty());                    // a read
}

// What the echo repeats depends on the function: 5 and 6 send back the address and the value, 16
// only the address and the quantity. The values of a function 16 write can therefore not be
// checked from its reply.
TEST(WriteReply, isTheEchoCheckedFieldByField)
{
    const WriteRequest reg = registerWrite(17, 7, Bytes{0x12, 0x34});
    const WriteRequest regs = registerWrite(17, 22, Bytes{0, 1, 0, 2});
    const WriteRequest coil = coilWrite(17, 2, true);
    struct Case {
        const char* what;
        // A reference to one of the three requests above, which must outlive the table.
        const WriteRequest& request;
        Bytes bytes;
        ResponseStatus status;
        ResponseError error = ResponseError::none;
        std::uint8_t code = 0;
    };
    // The exception's function is the request's with the high bit set: 6 becomes 0x86 and 16
    // becomes 0x90. A well-formed echo with another address, value or quantity fails as byteCount,
    // the error used for each content mismatch here. The two rows with a broken CRC are written
    // without the helper, so that their last two bytes are wrong.
    const Case cases[] = {
        {"6 echoed", reg, rtu({17, 6, 0, 7, 0x12, 0x34}), ResponseStatus::complete},
        {"16 echoed: address and quantity", regs, rtu({17, 16, 0, 22, 0, 2}), ResponseStatus::complete},
        {"5 echoed", coil, rtu({17, 5, 0, 2, 0xFF, 0}), ResponseStatus::complete},
        {"not yet whole", reg, {17, 6, 0, 7, 0x12}, ResponseStatus::incomplete},
        {"exception 2", reg, rtu({17, 0x86, 2}), ResponseStatus::exception, ResponseError::none, 2},
        {"exception 4 to 16", regs, rtu({17, 0x90, 4}), ResponseStatus::exception, ResponseError::none, 4},
        {"another address", reg, rtu({17, 6, 0, 8, 0x12, 0x34}), ResponseStatus::failed, ResponseError::byteCount},
        {"another value", reg, rtu({17, 6, 0, 7, 0x12, 0x35}), ResponseStatus::failed, ResponseError::byteCount},
        {"another quantity", regs, rtu({17, 16, 0, 22, 0, 3}), ResponseStatus::failed, ResponseError::byteCount},
        {"a coil echoed off", coil, rtu({17, 5, 0, 2, 0, 0}), ResponseStatus::failed, ResponseError::byteCount},
        {"another function", reg, rtu({17, 16, 0, 7, 0, 1}), ResponseStatus::failed, ResponseError::wrongFunction},
        {"a read's reply", reg, rtu({17, 3, 2, 0x12, 0x34}), ResponseStatus::failed, ResponseError::wrongFunction},
        {"another unit", reg, rtu({18, 6, 0, 7, 0x12, 0x34}), ResponseStatus::failed, ResponseError::wrongUnit},
        {"a broken CRC", reg, {17, 6, 0, 7, 0x12, 0x34, 0, 0}, ResponseStatus::failed, ResponseError::badCrc},
        {"an exception's broken CRC", reg, {17, 0x86, 2, 0, 0}, ResponseStatus::failed, ResponseError::badCrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ResponseCheck check = checkWriteReply(c.request, c.bytes);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.error, c.error);
        EXPECT_EQ(check.exceptionCode, c.code);
        // The length is checked only where a whole frame was accepted, and it includes the CRC: 8
        // bytes for an echo, 5 for an exception.
        if (c.status == ResponseStatus::complete || c.status == ResponseStatus::exception) {
            EXPECT_EQ(check.length, c.bytes.size());
        }
    }
}

TEST(WriteReply, overTcpIsTheEchoOfThisTransaction)
{
    const WriteRequest regs = registerWrite(17, 22, Bytes{0, 1, 0, 2});
    // Stands first in the header, high byte first, so the matching replies begin with 1, 2.
    constexpr std::uint16_t id = 0x0102;
    struct Case {
        const char* what;
        Bytes bytes;
        MbapStatus status;
        std::uint8_t code = 0;
    };
    // The header's length counts the unit and the PDU: 6 for an echo, 3 for an exception. A reply
    // with another transaction number is late and not a mismatch, so the caller can tell an old
    // answer from a wrong one. A protocol field other than 0 breaks the header.
    const Case cases[] = {
        {"echo", {1, 2, 0, 0, 0, 6, 17, 16, 0, 22, 0, 2}, MbapStatus::complete},
        {"exception 3", {1, 2, 0, 0, 0, 3, 17, 0x90, 3}, MbapStatus::exception, 3},
        {"another quantity", {1, 2, 0, 0, 0, 6, 17, 16, 0, 22, 0, 1}, MbapStatus::mismatch},
        {"another unit", {1, 2, 0, 0, 0, 6, 18, 16, 0, 22, 0, 2}, MbapStatus::mismatch},
        {"too long for an echo", {1, 2, 0, 0, 0, 7, 17, 16, 0, 22, 0, 2, 0}, MbapStatus::mismatch},
        {"an earlier transaction", {1, 1, 0, 0, 0, 6, 17, 16, 0, 22, 0, 2}, MbapStatus::late},
        {"a broken header", {1, 2, 0, 1, 0, 6, 17, 16, 0, 22, 0, 2}, MbapStatus::broken},
        {"not yet whole", {1, 2, 0, 0, 0, 6, 17, 16}, MbapStatus::incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MbapCheck check = checkMbapWriteReply(regs, id, c.bytes);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.exceptionCode, c.code);
    }
}

// Another device's echo on a shared line is passed over like its read replies.
TEST(WriteReply, ofAnotherUnitIsAWholeFrameToPassOver)
{
    // The outstanding request is a read, while the frame on the line answers another unit's write;
    // the two need not be of the same kind.
    const ReadRequest mine{17, 3, 0, 1};
    const Bytes echo = rtu({18, 6, 0, 7, 0x12, 0x34});
    const ResponseCheck other = checkOtherUnitReply(mine, echo);
    EXPECT_EQ(other.status, ResponseStatus::complete);
    // Six bytes of echo and two of CRC. The caller needs this length to find where the next frame
    // starts.
    EXPECT_EQ(other.length, 8u);
    // With one byte missing the frame cannot be passed over yet, as its end has not arrived.
    EXPECT_EQ(checkOtherUnitReply(mine, Bytes(echo.begin(), echo.begin() + 7)).status, ResponseStatus::incomplete);
}

// A write transaction on a line: the echo ends it good, and the result says so.
TEST(WriteTransaction, endsWithTheEchoAndGivesItsResult)
{
    PortSchedule schedule;
    const WriteRequest request = registerWrite(17, 7, Bytes{0x12, 0x34});
    Bytes line = rtu({17, 6, 0, 7, 0x12, 0x34});
    // Holds the echo back while begin reads the line empty. Without it begin would throw the echo
    // away as a leftover, and service would find nothing.
    bool delivered = false;
    const PortSchedule::Receive receive = [&](std::span<std::uint8_t> into) -> std::ptrdiff_t {
        if (!delivered || line.empty())
            return 0;
        // Hands out no more than the buffer takes and keeps the rest for the next read.
        const std::size_t n = std::min(into.size(), line.size());
        std::copy_n(line.begin(), n, into.begin());
        line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<std::ptrdiff_t>(n);
    };
    Transaction t;
    // The same write in the shape of a read request: unit 17, function 6, address 7, one register.
    // It has to agree with the write request set next.
    t.request = {17, 6, 7, 1};
    t.write = request;
    t.completion = std::make_shared<WriteCompletion>();
    t.timeout = std::chrono::seconds(5);
    ASSERT_TRUE(schedule.begin(std::move(t), receive));
    schedule.sent();
    // From here on the line gives the echo, after the request counts as sent.
    delivered = true;
    const auto finished = schedule.service(receive, PortSchedule::Clock::now());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome, Outcome::good);
    // The result is worked out from the outcome, the frame and the retired flag, in that order of
    // arguments.
    const WriteResult result = writeResultOf(finished->outcome, finished->frame, finished->retired);
    EXPECT_EQ(result.status, WriteStatus::confirmed);

    // The code is the third byte of the exception frame, after the unit and the function.
    EXPECT_EQ(writeResultOf(Outcome::exception, rtu({17, 0x86, 3}), false).exceptionCode, 3);
    // A retired port wins over the outcome: even a good one is reported as unavailable.
    EXPECT_EQ(writeResultOf(Outcome::good, {}, true).status, WriteStatus::unavailable);
    EXPECT_EQ(writeResultOf(Outcome::badFrame, {}, false).status, WriteStatus::badReply);
    EXPECT_EQ(writeResultOf(Outcome::timeout, {}, false).status, WriteStatus::timeout);
}

TEST(WriteCompletion, keepsTheFirstResultAndTimesOutWithoutOne)
{
    WriteCompletion completion;
    // The deadline is already reached, so the wait returns at once. Giving up does not settle the
    // completion, which can still take a result afterwards.
    EXPECT_EQ(completion.wait(WriteCompletion::Clock::now()).status, WriteStatus::timeout);
    completion.finish({WriteStatus::exception, 2});
    // Comes second and must change nothing: a caller that has seen the exception must not find a
    // confirmation later.
    completion.finish({WriteStatus::confirmed, 0});
    const WriteResult r = completion.wait(WriteCompletion::Clock::now());
    EXPECT_EQ(r.status, WriteStatus::exception);
    EXPECT_EQ(r.exceptionCode, 2);
}

// --- a client's value made a request ---------------------------------------------------------

using fxl::os::win32::com::Variant;

// Sets the type and the matching union member together; one without the other would make the value
// read wrongly.
Variant r8(double d)
{
    Variant v;
    v.vt = VT_R8;
    v.dblVal = d;
    return v;
}

Variant i4(std::int32_t i)
{
    Variant v;
    v = i;
    return v;
}

// Each row gives the tag's function, address and format, a client's value and the request expected
// from it. An empty expectation means that the value must be refused, not rounded or cut to fit.
TEST(WriteRequestFor, undoesTheTagsEncodingAndScaling)
{
    ValueFormat float32;
    float32.encoding = Encoding::float32;
    // The same encoding with the two registers exchanged: 123.456 is 0x42F6, 0xE979, and goes out
    // as 0xE979, 0x42F6.
    ValueFormat lowFirst = float32;
    lowFirst.order = WordOrder::lowFirst;
    // Raw 0 to 4000 stands for 0 to 100, so a client's 50 goes out as 2000. With no clamp, -5000
    // would be raw -200000, which no 16-bit register holds.
    ValueFormat scaled;
    scaled.scaling = Scaling{0, 4000, 0, 100, false};
    ValueFormat int16;
    int16.encoding = Encoding::int16;
    // Raw 0 to 1 stands for 0 to 10, so 10 is on. A 5 would be raw 0.5, which is neither state,
    // and is refused.
    ValueFormat scaledCoil;
    scaledCoil.scaling = Scaling{0, 1, 0, 10, false};
    struct Case {
        const char* what;
        WriteTarget target;
        Variant value;
        std::optional<WriteRequest> expected;
    };
    // The target's function is the one that reads the tag. Coils (1) are written with 5 and
    // holding registers (3) with 6 or 16; discrete inputs (2) and input registers (4) can only be
    // read, so they give no request.
    const Case cases[] = {
        {"a plain register", {17, 3, 5, {}}, i4(4660), WriteRequest{17, 6, 5, {0x1234}}},
        {"a float over two registers in one request", {17, 3, 0, float32}, r8(123.456),
         WriteRequest{17, 16, 0, {0x42F6, 0xE979}}},
        {"low word first", {17, 3, 2, lowFirst}, r8(123.456), WriteRequest{17, 16, 2, {0xE979, 0x42F6}}},
        {"scaled back to raw counts", {17, 3, 28, scaled}, r8(50), WriteRequest{17, 6, 28, {2000}}},
        {"a negative int16", {17, 3, 4, int16}, i4(-2), WriteRequest{17, 6, 4, {0xFFFE}}},
        {"a coil on", {17, 1, 3, {}}, i4(1), WriteRequest{17, 5, 3, {0xFF00}}},
        {"a coil off", {17, 1, 3, {}}, i4(0), WriteRequest{17, 5, 3, {0}}},
        {"a scaled coil at its high end", {17, 1, 3, scaledCoil}, r8(10), WriteRequest{17, 5, 3, {0xFF00}}},
        // Out of range: nothing to send.
        {"a plain register above 65535", {17, 3, 5, {}}, i4(65536), std::nullopt},
        {"a plain register below 0", {17, 3, 5, {}}, i4(-1), std::nullopt},
        {"an int16 above its range", {17, 3, 4, int16}, i4(40000), std::nullopt},
        {"a scaled value past the raw range of the encoding", {17, 3, 28, scaled}, r8(-5000), std::nullopt},
        {"a coil neither 0 nor 1", {17, 1, 3, {}}, i4(2), std::nullopt},
        {"a scaled coil between its ends", {17, 1, 3, scaledCoil}, r8(5), std::nullopt},
        {"an input register", {17, 4, 3, {}}, i4(1), std::nullopt},
        {"a discrete input", {17, 2, 3, {}}, i4(1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto request = writeRequestFor(c.target, c.value);
        // Stops the row when one side is empty and the other is not, so that neither optional is
        // read without a value below.
        ASSERT_EQ(request.has_value(), c.expected.has_value());
        if (!request)
            continue;
        EXPECT_EQ(request->unit, c.expected->unit);
        EXPECT_EQ(request->function, c.expected->function);
        EXPECT_EQ(request->start, c.expected->start);
        EXPECT_EQ(request->values, c.expected->values);
    }
}

// Exception codes 1 to 4 each have their own error, and another code, such as 11, falls back to
// the general one. The code in the result matters only with the exception status.
TEST(WriteResultCode, tellsEachEndingApart)
{
    EXPECT_EQ(writeResultCode({WriteStatus::confirmed, 0}), S_OK);
    EXPECT_EQ(writeResultCode({WriteStatus::exception, 1}), FX_E_MODBUS_ILLEGAL_FUNCTION);
    EXPECT_EQ(writeResultCode({WriteStatus::exception, 2}), FX_E_MODBUS_ILLEGAL_ADDRESS);
    EXPECT_EQ(writeResultCode({WriteStatus::exception, 3}), FX_E_MODBUS_ILLEGAL_VALUE);
    EXPECT_EQ(writeResultCode({WriteStatus::exception, 4}), FX_E_MODBUS_DEVICE_FAILURE);
    EXPECT_EQ(writeResultCode({WriteStatus::exception, 11}), FX_E_MODBUS_EXCEPTION);
    EXPECT_EQ(writeResultCode({WriteStatus::badReply, 0}), FX_E_DEVICE_BADREPLY);
    EXPECT_EQ(writeResultCode({WriteStatus::timeout, 0}), FX_E_DEVICE_TIMEOUT);
    EXPECT_EQ(writeResultCode({WriteStatus::unavailable, 0}), FX_E_DEVICE_UNAVAILABLE);
}

} // namespace
