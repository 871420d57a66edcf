/*
 * Checks the frames built for read requests, the CRC that ends an RTU frame, and the write
 * time-outs for a line speed. A request is first made as a PDU and then wrapped, either in unit
 * address and CRC or in an MBAP header. A frame that cannot be built is reported as length 0, so
 * the tests look at the length as well as the bytes.
 */
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/line_timing.h"
#include "ferrox/transport/modbus_port.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using namespace ferrox::modbus;
using Bytes = std::vector<std::uint8_t>;

// Cuts the buffer down to the length reported, so a frame that was not built compares as an empty
// vector.
Bytes frameOf(const ModbusPort& port, std::uint8_t unit, std::uint8_t function, std::uint16_t start,
              std::uint16_t quantity)
{
    std::array<std::uint8_t, 32> out{};
    const auto pdu = readPdu(function, start, quantity);
    const std::size_t n = port.buildFrame(out, unit, pdu);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(Crc16, checkValues)
{
    constexpr std::string_view text = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0x4B37);
    // No bytes at all leave the start value 0xFFFF, and a null pointer is allowed as long as the
    // size is 0.
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
    EXPECT_EQ(crc16(std::span<const std::uint8_t>()), 0xFFFF);
}

TEST(Crc16, overAFrameWithItsCrcIsZero)
{
    // The CRC 0x8776 is stored low byte first. In that order, running the CRC on over its own two
    // bytes brings it to 0, so a receiver can check a frame in one pass.
    const Bytes frame{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87};
    EXPECT_EQ(crc16(frame), 0);
}

struct RtuCase {
    std::uint8_t unit;
    std::uint8_t function;
    std::uint16_t start;
    std::uint16_t quantity;
    Bytes frame;
};

TEST(BuildFrame, rtuReadRequests)
{
    // Addresses and quantities go high byte first, unlike the CRC: 107 becomes 00 6B. The last
    // case has four different bytes, so any swap would show.
    const RtuCase cases[] = {
        {1, functionReadHoldingRegisters, 0, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {17, functionReadHoldingRegisters, 107, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        {1, functionReadInputRegisters, 0x1234, 0x0102, {0x01, 0x04, 0x12, 0x34, 0x01, 0x02, 0x34, 0xED}},
    };
    const ModbusPort rtu(protocolRtu);
    for (const auto& c : cases)
        EXPECT_EQ(frameOf(rtu, c.unit, c.function, c.start, c.quantity), c.frame) << int(c.unit);
}

TEST(BuildFrame, tcpFrameHasMbapHeaderAndNoCrcAndIsNeverSent)
{
    ModbusPort tcp(protocolTcp);
    // The header's length field is 6: the unit id and the five PDU bytes. With the 7 header bytes
    // the frame has 12. The reads after it return 0 and use up no transaction id.
    EXPECT_EQ(frameOf(tcp, 1, functionReadInputRegisters, 10, 2),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04, 0x00, 0x0A, 0x00, 0x02}));
    EXPECT_EQ(tcp.readInputRegisters(1, 10, 2), 0u);
    EXPECT_EQ(tcp.readCoils(1, 0, 1), 0u);
    EXPECT_EQ(tcp.getTransactionId(), 0);
}

TEST(BuildFrame, otherProtocolTooSmallBufferOrTooLongPduBuildNothing)
{
    const auto pdu = readPdu(functionReadCoils, 0, 1);
    std::array<std::uint8_t, 8> out{};
    EXPECT_EQ(buildFrame(protocolNone, 0, out, 1, pdu), 0u);
    EXPECT_EQ(buildFrame(7, 0, out, 1, pdu), 0u);
    // The PDU has 5 bytes, so RTU needs 1 + 5 + 2 = 8 and a buffer of 7 is one short. Refused
    // frames must leave the buffer as it was.
    EXPECT_EQ(buildFrame(protocolRtu, 0, std::span(out).first(7), 1, pdu), 0u);
    EXPECT_EQ(buildFrame(protocolTcp, 0, out, 1, pdu), 0u); // needs 12
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{}));

    std::array<std::uint8_t, 300> big{};
    const std::array<std::uint8_t, 253> longPdu{};
    // The limit is the frame length, not the buffer: 252 + 3 = 255 is built, while 253 + 3 = 256
    // is refused although 300 bytes are free. For TCP, 248 + 7 = 255, and its length field reads
    // 248 + 1 = 249.
    EXPECT_EQ(buildFrame(protocolRtu, 0, big, 1, std::span(longPdu).first(252)), 255u);
    EXPECT_EQ(buildFrame(protocolRtu, 0, big, 1, longPdu), 0u);
    EXPECT_EQ(buildFrame(protocolTcp, 0, big, 1, std::span(longPdu).first(248)), 255u);
    EXPECT_EQ(big[4], 0);
    EXPECT_EQ(big[5], 249);
}

TEST(WriteTimeouts, letAWholeRequestLeaveAtTheLineSpeed)
{
    for (const std::uint32_t baud : {300u, 1200u, 9600u, 19200u, 38400u, 57600u, 115200u, 921600u}) {
        const WriteTimeouts t = writeTimeouts(baud);
        const double lineMs = 8.0 * bitsPerCharacter * 1000.0 / baud;
        // The allowance must exceed the pure sending time by half plus 5 ms, yet stay low enough
        // that a stuck write ends soon. At high speeds a character takes far less than a
        // millisecond, so the multiplier must be kept from rounding down to 0.
        const double allowedMs = 8.0 * t.multiplierMs + t.constantMs;
        EXPECT_GE(allowedMs, 1.5 * lineMs + 5.0) << baud;
        EXPECT_LE(allowedMs, 3.0 * lineMs + 50.0) << baud;
        EXPECT_GE(t.multiplierMs, 1u) << baud;
    }
    EXPECT_EQ(writeTimeouts(0).multiplierMs, 0u);
}

} // namespace
