/*
 * Judges the bytes of a Modbus TCP reply against the request and transaction id they should
 * answer, then reads registers and coils from its PDU. The check looks at the frame at the front
 * of the buffer and tells whether to wait for more bytes, use the frame, pass over it or give up
 * on the stream. Only a frame that is whole and well formed has a length. The PDU is cut out
 * separately and checked again when values are taken from it.
 */
#include "ferrox/modbus/mbap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ferrox::modbus;
using Bytes = std::vector<std::uint8_t>;

// A request for holding registers 0..1 of unit 17, sent as transaction 0x0102.
const ReadRequest request{17, 3, 0, 2};
constexpr std::uint16_t id = 0x0102;

TEST(MbapReply, isJudgedAgainstTheRequestSent)
{
    struct Case {
        const char* what;
        Bytes bytes;
        MbapStatus status;
        // Bytes of the whole frame, header included; it stays 0 for incomplete and broken input,
        // where no frame end is known.
        std::size_t length = 0;
    };
    // In the good reply the length field 7 covers the unit, the function, the byte count and 4
    // data bytes; with the 6 bytes before them that makes 13, and bytes behind it are not counted.
    // A reply with byte count 2 and length 5 agrees with itself but not with the request, so it is
    // a mismatch. Byte count 4 needs length 7, so 6 or 8 is broken. A wrong protocol id is broken
    // from its first bad byte, while a foreign transaction is late only once it is whole.
    const Case cases[] = {
        {"good", {1, 2, 0, 0, 0, 7, 17, 3, 4, 0x12, 0x34, 0, 5}, MbapStatus::complete, 13},
        {"good, with the next frame behind it", {1, 2, 0, 0, 0, 7, 17, 3, 4, 0x12, 0x34, 0, 5, 9, 9},
         MbapStatus::complete, 13},
        {"exception", {1, 2, 0, 0, 0, 3, 17, 0x83, 2}, MbapStatus::exception, 9},
        {"nothing yet", {}, MbapStatus::incomplete},
        {"header only", {1, 2, 0, 0, 0, 7, 17}, MbapStatus::incomplete},
        {"one byte short", {1, 2, 0, 0, 0, 7, 17, 3, 4, 0x12, 0x34, 0}, MbapStatus::incomplete},
        {"another transaction: late", {1, 1, 0, 0, 0, 7, 17, 3, 4, 0xB, 0xAD, 0xB, 0xAD}, MbapStatus::late, 13},
        {"another transaction, not yet whole", {1, 1, 0, 0, 0, 7, 17, 3}, MbapStatus::incomplete},
        {"another unit", {1, 2, 0, 0, 0, 7, 18, 3, 4, 0xB, 0xAD, 0xB, 0xAD}, MbapStatus::mismatch, 13},
        {"another unit's exception", {1, 2, 0, 0, 0, 3, 18, 0x83, 2}, MbapStatus::mismatch, 9},
        {"another function", {1, 2, 0, 0, 0, 7, 17, 4, 4, 0xB, 0xAD, 0xB, 0xAD}, MbapStatus::mismatch, 13},
        {"another function's exception", {1, 2, 0, 0, 0, 3, 17, 0x84, 2}, MbapStatus::mismatch, 9},
        {"another byte count", {1, 2, 0, 0, 0, 5, 17, 3, 2, 0xB, 0xAD}, MbapStatus::mismatch, 11},
        {"protocol id 1", {1, 2, 0, 1, 0, 7, 17, 3, 4, 0xB, 0xAD, 0xB, 0xAD}, MbapStatus::broken},
        {"protocol id 0x100, seen at once", {1, 2, 1}, MbapStatus::broken},
        {"length 0", {1, 2, 0, 0, 0, 0}, MbapStatus::broken},
        {"length 1: a unit id alone", {1, 2, 0, 0, 0, 1, 17}, MbapStatus::broken},
        {"length over 254", {1, 2, 0, 0, 0, 255}, MbapStatus::broken},
        {"length one short of the byte count", {1, 2, 0, 0, 0, 6, 17, 3, 4, 0xB, 0xAD, 0xB}, MbapStatus::broken},
        {"length over the byte count", {1, 2, 0, 0, 0, 8, 17, 3, 4, 0xB, 0xAD, 0xB, 0xAD, 0}, MbapStatus::broken},
        {"an exception of the wrong length", {1, 2, 0, 0, 0, 4, 17, 0x83, 2, 0}, MbapStatus::broken},
        {"a function code alone", {1, 2, 0, 0, 0, 2, 17, 3}, MbapStatus::broken},
    };
    for (const Case& c : cases) {
        const MbapCheck check = checkMbapReply(request, id, c.bytes);
        EXPECT_EQ(check.status, c.status) << c.what;
        EXPECT_EQ(check.length, c.length) << c.what;
    }
    EXPECT_EQ(checkMbapReply(request, id, Bytes{1, 2, 0, 0, 0, 3, 17, 0x83, 2}).exceptionCode, 2);
}

TEST(MbapReply, theGoodAnswersRegistersAreTakenFromItsPdu)
{
    const Bytes bytes{1, 2, 0, 0, 0, 7, 17, 3, 4, 0x12, 0x34, 0, 5};
    const auto pdu = mbapPdu(bytes);
    // The 13 bytes less the 7 of the header, unit id included.
    ASSERT_EQ(pdu.size(), 6u);
    const auto reply = GoodResponse::checkPdu(request, pdu);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->object(0), 0x1234);
    EXPECT_EQ(reply->object(1), 5);
    // Values are asked for by their address. The request covers 0 and 1, so address 2 yields
    // nothing instead of reading past the data.
    EXPECT_FALSE(reply->object(2));
    // Three registers would need 6 data bytes and the PDU holds 4.
    EXPECT_FALSE(GoodResponse::checkPdu({17, 3, 0, 3}, pdu)); // three registers asked for
    EXPECT_FALSE(GoodResponse::checkPdu({17, 4, 0, 2}, pdu));
    // A frame that is not yet whole yields an empty PDU, not a partial one.
    EXPECT_TRUE(mbapPdu(Bytes{1, 2, 0, 0, 0, 7, 17, 3}).empty());
}

TEST(MbapReply, coilsAnswerWithWholeBytes)
{
    const ReadRequest coils{1, 1, 10, 10};
    // Ten coils need two bytes, filled from the lowest bit: 0b101 sets coils 10 and 12, and bit 1
    // of the second byte is coil 10 + 8 + 1 = 19.
    const Bytes bytes{0, 9, 0, 0, 0, 5, 1, 1, 2, 0b101, 0b10};
    EXPECT_EQ(checkMbapReply(coils, 9, bytes).status, MbapStatus::complete);
    const auto reply = GoodResponse::checkPdu(coils, mbapPdu(bytes));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->object(10), 1);
    EXPECT_EQ(reply->object(11), 0);
    EXPECT_EQ(reply->object(19), 1);
}

} // namespace
