/*
 * Checks how the bytes of a Modbus RTU answer are judged against the request and how values are
 * taken from them. A shared table of frames feeds the test of the verdicts and the test of cut-off
 * frames; two tests with random input look for false acceptance and wrong decoding. The last group
 * sends frames in pieces through a ReceiveBuffer: append, check, read the values, then release the
 * bytes that the check covered.
 */
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/receive_buffer.h"
#include "ferrox/modbus/response.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;
using Bytes = std::vector<std::uint8_t>;

// The fields are unit, function, first address and quantity.
constexpr ReadRequest holding1{1, 3, 0, 1};
constexpr ReadRequest input17{17, 4, 100, 3};
constexpr ReadRequest coils1{1, 1, 0, 3};
constexpr ReadRequest coils17{17, 1, 20, 10};
constexpr ReadRequest discrete17{17, 2, 0, 11};

// No object means that the address must give no value, because it lies outside the request or the
// frame is not a good answer.
struct Expected {
    std::uint16_t address;
    std::optional<std::uint16_t> object;
};

// The length counts the whole frame with its CRC, and is 0 unless the frame is complete or an
// exception.
struct ResponseCase {
    std::string name;
    ReadRequest request;
    Bytes bytes;
    ResponseStatus status;
    ResponseError error;
    std::size_t length;
    std::uint8_t exceptionCode;
    std::vector<Expected> objects;
};

const std::vector<ResponseCase>& responseCases()
{
    using S = ResponseStatus;
    using E = ResponseError;
    // The CRC comes last, low byte first. Coils fill each byte from its lowest bit: 0xCD is
    // 11001101, so from address 20 on they read 1, 0, 1, 1, 0, 0, 1, 1, and coil 28 is the lowest
    // bit of the next byte. An exception carries the function code plus 0x80, so 0x83 answers
    // function 3 and is wrong for function 1. A wrong header is reported at once, even when the
    // frame is still too short to hold its CRC.
    static const std::vector<ResponseCase> cases = {
        {"one register", holding1, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}, S::complete, E::none, 7, 0,
         {{0, 0x1234}, {1, std::nullopt}}},
        {"three input registers", input17, {0x11, 0x04, 0x06, 0x00, 0x01, 0xFF, 0xFF, 0x80, 0x00, 0xF1, 0x77},
         S::complete, E::none, 11, 0, {{99, std::nullopt}, {100, 1}, {101, 0xFFFF}, {102, 0x8000}, {103, std::nullopt}}},
        {"trailing bytes of the next frame stay outside", holding1, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33, 0x01, 0x03},
         S::complete, E::none, 7, 0, {{0, 0x1234}}},
        {"coils in one byte", coils1, {0x01, 0x01, 0x01, 0x05, 0x91, 0x8B}, S::complete, E::none, 6, 0,
         {{0, 1}, {1, 0}, {2, 1}, {3, std::nullopt}}},
        {"coils over two bytes", coils17, {0x11, 0x01, 0x02, 0xCD, 0x01, 0xED, 0x6F}, S::complete, E::none, 7, 0,
         {{20, 1}, {21, 0}, {22, 1}, {23, 1}, {24, 0}, {27, 1}, {28, 1}, {29, 0}, {30, std::nullopt}}},
        {"discrete inputs", discrete17, {0x11, 0x02, 0x02, 0x05, 0x02, 0xFA, 0xEA}, S::complete, E::none, 7, 0,
         {{0, 1}, {1, 0}, {2, 1}, {8, 0}, {9, 1}, {10, 0}, {11, std::nullopt}}},
        {"exception", holding1, {0x01, 0x83, 0x02, 0xC0, 0xF1}, S::exception, E::none, 5, 2, {{0, std::nullopt}}},
        {"exception with a bad CRC", holding1, {0x01, 0x83, 0x02, 0xC0, 0xF2}, S::failed, E::badCrc, 0, 0, {}},
        {"exception of another function", coils1, {0x01, 0x83, 0x02, 0xC0, 0xF1}, S::failed, E::wrongFunction, 0, 0, {}},
        {"bad CRC", holding1, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x34}, S::failed, E::badCrc, 0, 0, {{0, std::nullopt}}},
        {"corrupted data byte", holding1, {0x01, 0x03, 0x02, 0x13, 0x34, 0xB5, 0x33}, S::failed, E::badCrc, 0, 0, {}},
        {"byte count beyond the data", holding1, {0x01, 0x03, 0x04, 0x12, 0x34, 0x55, 0x32}, S::failed, E::byteCount, 0, 0,
         {{0, std::nullopt}}},
        {"byte count short of the quantity", input17, {0x11, 0x04, 0x02, 0x00, 0x01}, S::failed, E::byteCount, 0, 0, {}},
        {"coil byte count for a register read", ReadRequest{1, 3, 0, 3}, {0x01, 0x03, 0x01, 0x05}, S::failed,
         E::byteCount, 0, 0, {}},
        {"another unit", ReadRequest{2, 3, 0, 1}, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}, S::failed, E::wrongUnit,
         0, 0, {{0, std::nullopt}}},
        {"another function", ReadRequest{1, 4, 0, 1}, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33}, S::failed,
         E::wrongFunction, 0, 0, {{0, std::nullopt}}},
        {"a function that is not a read", ReadRequest{1, 6, 0, 1}, {0x01, 0x06, 0x02, 0x12, 0x34}, S::failed,
         E::wrongFunction, 0, 0, {}},
        {"nothing yet", holding1, {}, S::incomplete, E::none, 0, 0, {{0, std::nullopt}}},
        {"cut short", holding1, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5}, S::incomplete, E::none, 0, 0, {{0, std::nullopt}}},
        {"exception cut short", holding1, {0x01, 0x83, 0x02, 0xC0}, S::incomplete, E::none, 0, 0, {}},
    };
    return cases;
}

TEST(CheckResponse, tableOfResponses)
{
    for (const auto& c : responseCases()) {
        SCOPED_TRACE(c.name);
        const ResponseCheck r = checkResponse(c.request, c.bytes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.exceptionCode, c.exceptionCode);
        // objectValue gets the raw bytes and not the verdict, so it has to refuse a bad frame by
        // itself.
        for (const auto& e : c.objects)
            EXPECT_EQ(objectValue(c.request, c.bytes, e.address), e.object) << "address " << e.address;
    }
}

TEST(CheckResponse, everyProperPrefixOfAGoodFrameIsIncomplete)
{
    for (const auto& c : responseCases()) {
        // Failed and incomplete cases have length 0 and hence no prefixes to try.
        if (c.status != ResponseStatus::complete && c.status != ResponseStatus::exception)
            continue;
        SCOPED_TRACE(c.name);
        // Runs up to the length of the frame, not of the bytes, as one case has bytes of a
        // following frame behind it. Incomplete must never turn into failed here, or a slow line
        // would lose good answers.
        for (std::size_t k = 0; k < c.length; ++k)
            EXPECT_EQ(checkResponse(c.request, std::span(c.bytes).first(k)).status, ResponseStatus::incomplete) << k;
    }
}

TEST(CheckResponse, byteCountFollowsTheQuantity)
{
    // Bits are rounded up to whole bytes, so 8 take one byte and 9 take two. Registers take two
    // bytes each; 255 of them give 510, more than the byte count field can hold, so the result
    // must not be cut to 8 bits. A function that is not a read gives 0.
    EXPECT_EQ(expectedByteCount({1, 1, 0, 1}), 1u);
    EXPECT_EQ(expectedByteCount({1, 2, 0, 8}), 1u);
    EXPECT_EQ(expectedByteCount({1, 1, 0, 9}), 2u);
    EXPECT_EQ(expectedByteCount({1, 2, 0, 2000}), 250u);
    EXPECT_EQ(expectedByteCount({1, 3, 0, 125}), 250u);
    EXPECT_EQ(expectedByteCount({1, 4, 0, 255}), 510u);
    EXPECT_EQ(expectedByteCount({1, 5, 0, 1}), 0u);
}

TEST(CheckResponse, largestRegisterResponseIsAccepted)
{
    const ReadRequest request{9, 3, 0, 125};
    Bytes frame{9, 3, 250};
    for (int i = 0; i < 125; ++i) {
        frame.push_back(static_cast<std::uint8_t>(i));
        // The high byte is the register's index, so a value taken from the wrong place is noticed.
        frame.push_back(static_cast<std::uint8_t>(0xA0 + (i & 0x0F)));
    }
    // Computed over header and data, before its own two bytes are appended.
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    // 3 header bytes, 250 data bytes and 2 of CRC.
    ASSERT_EQ(frame.size(), 255u);
    EXPECT_EQ(checkResponse(request, frame).status, ResponseStatus::complete);
    // Register 124 holds 0x7C and 0xA0 + 12 = 0xAC, that is 0x7CAC.
    EXPECT_EQ(objectValue(request, frame, 124), 124 * 256 + 0xA0 + (124 & 0x0F));
}

// Noise must never be read as an answer, nor read outside the bytes given.
TEST(CheckResponse, randomBytesAreNeverAGoodAnswer)
{
    // The fixed seed makes each run see the same bytes, so a failure can be repeated.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(0, 40);
    const ReadRequest request{1, 3, 0, 2};
    int complete = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes bytes(static_cast<std::size_t>(size(random)));
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(byte(random));
        // Gives the noise a header that fits the request, two registers being 4 data bytes.
        // Otherwise nearly all of it would fail on the header and the CRC would hardly be tested.
        if (bytes.size() > 2) {
            bytes[0] = 1;
            bytes[1] = 3;
            bytes[2] = 4;
        }
        const ResponseCheck r = checkResponse(request, bytes);
        EXPECT_LE(r.length, bytes.size());
        complete += r.status == ResponseStatus::complete;
    }
    // A full answer takes 9 bytes. Sizes 9 to 40 are 32 of the 41 possible, about 15,600 of the
    // 20,000 tries, so about 0.24 chance matches are to be expected.
    EXPECT_LT(complete, 5); // a CRC of random data matches once in 65536
}

// Frames with a good CRC around random contents: whatever is accepted as an answer gives exactly
// the objects its data bytes hold, and nothing outside the range asked for; whatever is not
// gives nothing.
TEST(CheckResponse, whatIsAcceptedDecodesToItsOwnDataBytes)
{
    std::mt19937 random(54321);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    int accepted = 0;
    for (int i = 0; i < 5000; ++i) {
        // The start may be close to 65535 with up to 40 objects asked for, so some requests run
        // past the last address.
        const ReadRequest request{static_cast<std::uint8_t>(pick(1, 3)), static_cast<std::uint8_t>(pick(1, 4)),
                                  static_cast<std::uint16_t>(pick(0, 65535)), static_cast<std::uint16_t>(pick(1, 40))};
        const std::size_t count = expectedByteCount(request);
        // Mostly the right header, sometimes a wrong unit, function or byte count.
        Bytes frame{pick(0, 9) ? request.unit : static_cast<std::uint8_t>(pick(0, 255)),
                    pick(0, 9) ? request.function : static_cast<std::uint8_t>(pick(0, 255)),
                    pick(0, 4) ? static_cast<std::uint8_t>(count) : static_cast<std::uint8_t>(pick(0, 255))};
        // Mostly as many data bytes as the header announces, otherwise a random number, so that
        // the byte count and the real size disagree.
        const std::size_t payload = pick(0, 4) ? frame[2] : static_cast<std::size_t>(pick(0, 90));
        for (std::size_t k = 0; k < payload; ++k)
            frame.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        const std::uint16_t crc = crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));

        const ResponseCheck check = checkResponse(request, frame);
        ASSERT_LE(check.length, frame.size());
        const bool good = check.status == ResponseStatus::complete;
        accepted += good;
        const bool registers = request.function >= 3;
        const std::uint8_t* data = frame.data() + 3;
        // Goes two addresses beyond each end of the range to catch values given for objects nobody
        // asked for. The sums are done in int because 16 bits could overflow.
        for (int a = int(request.start) - 2; a < int(request.start) + int(request.quantity) + 2; ++a) {
            // Without this, the cast below would wrap -1 to 65535 and test another address than
            // the one meant.
            if (a < 0 || a > 65535)
                continue;
            const auto address = static_cast<std::uint16_t>(a);
            SCOPED_TRACE(testing::Message() << "case " << i << " function " << int(request.function) << " start "
                                            << request.start << " quantity " << request.quantity << " address " << a);
            const auto object = objectValue(request, frame, address);
            const auto asLong = decodeValue(request, frame, address, vtI4);
            const int index = a - int(request.start);
            if (!good || index < 0 || index >= int(request.quantity)) {
                EXPECT_FALSE(object);
                EXPECT_FALSE(asLong);
                continue;
            }
            // Header, data and CRC; the length must not depend on what else is in the frame.
            ASSERT_EQ(check.length, 3 + count + 2);
            // Works out the value anew from the data bytes: registers with the high byte first,
            // bits from the lowest up. Index 9 is bit 1 of the second byte.
            const std::uint16_t expected =
                registers ? static_cast<std::uint16_t>(data[2 * index] << 8 | data[2 * index + 1])
                          : static_cast<std::uint16_t>((data[index / 8] >> (index % 8)) & 1);
            ASSERT_TRUE(object);
            EXPECT_EQ(*object, expected);
            ASSERT_TRUE(asLong);
            // Registers are widened without sign, so 0xFFFF must give 65535 and not -1.
            EXPECT_EQ(asLong->lVal, expected);
        }
    }
    // A frame is right in its unit, function, byte count and size with a chance of about 0.9 * 0.9
    // * 0.8 * 0.8, roughly half. The bound makes sure that the checks on accepted frames really
    // ran.
    EXPECT_GT(accepted, 1000);
}

// An empty expectation means that the type cannot be made from a single object.
struct ValueCase {
    std::uint16_t object;
    std::uint16_t dataType;
    std::optional<ValueRecord> expected;
};

// The callable fills the one field that belongs to the type, which keeps a table row on one line.
ValueRecord record(std::uint16_t vt, auto set)
{
    ValueRecord r;
    r.vt = vt;
    set(r);
    return r;
}

TEST(DecodeValue, eachDataTypeTakesTheWholeObject)
{
    // The larger types take the object as an unsigned number. vtI1 takes its low byte as a signed
    // one: 200 is 0xC8 and gives 200 - 256 = -56, and 0x12FF gives -1. This differs from
    // toDataType, which refuses 200 for vtI1.
    const ValueCase cases[] = {
        {0x1234, vtI4, record(vtI4, [](ValueRecord& r) { r.lVal = 4660; })},
        {0xFFFF, vtI4, record(vtI4, [](ValueRecord& r) { r.lVal = 65535; })},
        {0x1234, vtR4, record(vtR4, [](ValueRecord& r) { r.fltVal = 4660.0f; })},
        {0x8000, vtR8, record(vtR8, [](ValueRecord& r) { r.dblVal = 32768.0; })},
        {200, vtI1, record(vtI1, [](ValueRecord& r) { r.cVal = -56; })},
        {0x1234, vtI1, record(vtI1, [](ValueRecord& r) { r.cVal = 0x34; })},
        {0x12FF, vtI1, record(vtI1, [](ValueRecord& r) { r.cVal = -1; })},
        {1, vtI1, record(vtI1, [](ValueRecord& r) { r.cVal = 1; })},
        {0x1234, vtBstr, std::nullopt},
        {0x1234, vtNull, std::nullopt},
        {0x1234, vtEmpty, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "object " << c.object << " type " << c.dataType);
        const auto got = toValueRecord(c.object, c.dataType);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->vt, c.expected->vt);
            // Comparing the bits serves all types alike, without a switch over the fields.
            EXPECT_EQ(got->bits, c.expected->bits);
        }
    }
}

TEST(DecodeValue, fromAResponse)
{
    // One register holding 0x00C8 = 200, which shows the two readings from the same frame: -56 as
    // vtI1 and 200 as vtI4.
    const Bytes byteRegister{0x01, 0x03, 0x02, 0x00, 0xC8, 0xB9, 0xD2};
    EXPECT_EQ(decodeValue(holding1, byteRegister, 0, vtI1)->cVal, -56);
    EXPECT_EQ(decodeValue(holding1, byteRegister, 0, vtI4)->lVal, 200);

    // The data byte 0x05 is binary 101: coils 0 and 2 are on, coil 1 is off. Address 3 is past the
    // quantity asked for, although the byte has a bit for it.
    const Bytes coils{0x01, 0x01, 0x01, 0x05, 0x91, 0x8B};
    EXPECT_EQ(decodeValue(coils1, coils, 0, vtI4)->lVal, 1);
    EXPECT_EQ(decodeValue(coils1, coils, 1, vtR4)->fltVal, 0.0f);
    EXPECT_EQ(decodeValue(coils1, coils, 2, vtI1)->cVal, 1);
    EXPECT_FALSE(decodeValue(coils1, coils, 3, vtI4));
    EXPECT_FALSE(decodeValue(coils1, coils, 0, vtBstr));

    const Bytes exception{0x01, 0x83, 0x02, 0xC0, 0xF1};
    EXPECT_FALSE(decodeValue(holding1, exception, 0, vtI4));
    // Unit, function and byte count all fit the request, so the CRC alone must stop the value.
    const Bytes badCrc{0x01, 0x03, 0x02, 0xC8, 0x00, 0xEF, 0x85};
    EXPECT_FALSE(decodeValue(holding1, badCrc, 0, vtI4));
}

class ReceiveBufferTest : public testing::Test {
protected:
    // gtest makes a new fixture object for each test, so the buffer starts empty every time.
    ReceiveBuffer buffer;

    // The check looks at all bytes held so far, not just at the piece added, which is how a frame
    // grows over several calls.
    ResponseCheck feed(const ReadRequest& request, const Bytes& piece)
    {
        EXPECT_EQ(buffer.append(piece), piece.size());
        return buffer.check(request);
    }
};

TEST_F(ReceiveBufferTest, responseCutShortIsCompletedByTheSecondPiece)
{
    EXPECT_EQ(feed(input17, {0x11, 0x04, 0x06, 0x00}).status, ResponseStatus::incomplete);
    // Part of register 100 has arrived, but nothing is given out before the CRC has been checked.
    EXPECT_FALSE(buffer.value(input17, 100, vtI4));
    const ResponseCheck done = feed(input17, {0x01, 0xFF, 0xFF, 0x80, 0x00, 0xF1, 0x77});
    ASSERT_EQ(done.status, ResponseStatus::complete);
    EXPECT_EQ(buffer.value(input17, 100, vtI4)->lVal, 1);
    EXPECT_EQ(buffer.value(input17, 101, vtI4)->lVal, 65535);
    EXPECT_EQ(buffer.value(input17, 102, vtR8)->dblVal, 32768.0);
    // Values have to be read before this, since the release drops the bytes they are decoded from.
    buffer.release(done);
    EXPECT_TRUE(buffer.empty());
}

TEST_F(ReceiveBufferTest, byteByByteAsOnASlowLine)
{
    const Bytes frame{0x11, 0x01, 0x02, 0xCD, 0x01, 0xED, 0x6F};
    // Stops one short of the end: the last byte must be the one that completes the frame.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        EXPECT_EQ(feed(coils17, {frame[i]}).status, ResponseStatus::incomplete) << i;
    EXPECT_EQ(feed(coils17, {frame.back()}).status, ResponseStatus::complete);
    EXPECT_EQ(buffer.value(coils17, 28, vtI4)->lVal, 1);
}

TEST_F(ReceiveBufferTest, secondResponseStartsWhereTheFirstEnds)
{
    // The first 7 bytes are the answer and the last 3 begin the next one, which must survive the
    // release.
    const ResponseCheck first = feed(holding1, {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33, 0x01, 0x01, 0x01});
    ASSERT_EQ(first.status, ResponseStatus::complete);
    buffer.release(first);
    EXPECT_EQ(buffer.size(), 3u);
    // What is left has moved to the front and is now judged against the second request.
    EXPECT_EQ(buffer.check(coils1).status, ResponseStatus::incomplete);
    const ResponseCheck second = feed(coils1, {0x05, 0x91, 0x8B});
    ASSERT_EQ(second.status, ResponseStatus::complete);
    EXPECT_EQ(buffer.value(coils1, 2, vtI4)->lVal, 1);
}

TEST_F(ReceiveBufferTest, exceptionIsReleasedAndFailureDropsEverything)
{
    // Five bytes of exception and one byte that follows it.
    const ResponseCheck exception = feed(holding1, {0x01, 0x83, 0x02, 0xC0, 0xF1, 0x01});
    ASSERT_EQ(exception.status, ResponseStatus::exception);
    EXPECT_EQ(exception.exceptionCode, 2);
    buffer.release(exception);
    EXPECT_EQ(buffer.size(), 1u);

    // The byte left over, 0x01, is taken as the unit, so 0x04 becomes the function and does not
    // match the 3 asked for.
    const ResponseCheck wrong = feed(holding1, {0x04, 0x02, 0x12, 0x34, 0xB5, 0x33});
    ASSERT_EQ(wrong.status, ResponseStatus::failed);
    EXPECT_EQ(wrong.error, ResponseError::wrongFunction);
    // A failed check has no length to go by, so the release empties the buffer and reception
    // starts afresh.
    buffer.release(wrong);
    EXPECT_TRUE(buffer.empty());
}

TEST_F(ReceiveBufferTest, keepsOnlyWhatFits)
{
    const Bytes lots(ReceiveBuffer::capacity - 10, 0x01);
    EXPECT_EQ(buffer.append(lots), lots.size());
    // There is room for 10 of the 25 bytes; the return value tells the caller how many were taken.
    EXPECT_EQ(buffer.append(Bytes(25, 0x02)), 10u);
    EXPECT_EQ(buffer.size(), ReceiveBuffer::capacity);
    // Leaves the last 3 bytes, which belong to the 10 of the second piece.
    buffer.consume(ReceiveBuffer::capacity - 3);
    EXPECT_EQ(buffer.bytes()[0], 0x02);
    // Asking for more than is held simply empties the buffer.
    buffer.consume(100);
    EXPECT_TRUE(buffer.empty());
}

} // namespace
