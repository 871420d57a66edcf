/*
 * Lays out a read PDU and wraps a PDU in the envelope of the chosen protocol, in the caller's
 * buffer. The unit belongs to the envelope, so the same PDU serves both protocols.
 */
#include "ferrox/modbus/frame.h"

#include "ferrox/modbus/crc.h"

#include <algorithm>

namespace ferrox::modbus {

std::array<std::uint8_t, readPduLength> readPdu(std::uint8_t function, std::uint16_t start,
                                                std::uint16_t quantity) noexcept
{
    // Function 3, start 107 and quantity 3 give 03 00 6B 00 03.
    return {function, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start & 0xFF),
            static_cast<std::uint8_t>(quantity >> 8), static_cast<std::uint8_t>(quantity & 0xFF)};
}

std::size_t buildFrame(std::int32_t protocol, std::uint16_t transactionId, std::span<std::uint8_t> out,
                       std::uint8_t unit, std::span<const std::uint8_t> pdu) noexcept
{
    switch (protocol) {
    case protocolRtu: {
        const std::size_t length = pdu.size() + rtuOverhead;
        // Tested before the first byte is written, because the copy below does not check bounds
        // itself.
        if (length > maxFrameLength || length > out.size())
            return 0;
        out[0] = unit;
        std::copy(pdu.begin(), pdu.end(), out.begin() + 1);
        // The CRC covers unit and PDU, so both must be in place before it is taken.
        const std::uint16_t crc = crc16(out.first(pdu.size() + 1));
        out[length - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        out[length - 1] = static_cast<std::uint8_t>(crc >> 8);
        return length;
    }
    case protocolTcp: {
        const std::size_t length = pdu.size() + tcpOverhead;
        if (length > maxFrameLength || length > out.size())
            return 0;
        // The length field leaves out the six bytes up to its own end: a 5-byte PDU gives 6 here
        // and a frame of 12 bytes.
        const std::size_t follows = pdu.size() + 1;
        out[0] = static_cast<std::uint8_t>(transactionId >> 8);
        out[1] = static_cast<std::uint8_t>(transactionId & 0xFF);
        out[2] = 0;
        out[3] = 0;
        out[4] = static_cast<std::uint8_t>(follows >> 8);
        out[5] = static_cast<std::uint8_t>(follows & 0xFF);
        out[6] = unit;
        std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
        return length;
    }
    default:
        return 0;
    }
}

} // namespace ferrox::modbus
