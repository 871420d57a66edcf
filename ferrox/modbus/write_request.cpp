/*
 * Builds the request for a write and decides whether a reply confirms it. registerWrite and
 * coilWrite fill a WriteRequest, writePdu turns it into bytes, and the checks compare a reply with
 * that same request, over RTU together with the CRC and over TCP through isWriteEcho. wellFormed
 * stands before the paths that read request.values[0], so a request without values gives an empty
 * PDU or a failed check, not a read past the end.
 */
#include "ferrox/modbus/write_request.h"

#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/frame.h"

namespace ferrox::modbus {
namespace {

std::uint16_t word(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    // The high byte comes first: 0x12 0x34 gives 0x1234. The caller makes sure that at + 1 lies
    // inside bytes.
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

bool wellFormed(const WriteRequest& request) noexcept
{
    const std::size_t n = request.values.size();
    switch (request.function) {
    case functionWriteCoil:
        return n == 1 && (request.values[0] == coilOn || request.values[0] == coilOff);
    case functionWriteRegister:
        return n == 1;
    case functionWriteRegisters:
        // The last register written must not pass 0xFFFF: start 0xFFFF with one value ends at
        // 65535 and passes, with two it ends at 65536 and does not.
        return n >= 1 && n <= maxWriteRegisters && request.start + n - 1 <= 0xFFFF;
    default:
        return false;
    }
}

// The 4 bytes after the function code that the echo must carry.
std::uint16_t echoedSecond(const WriteRequest& request) noexcept
{
    return request.function == functionWriteRegisters ? static_cast<std::uint16_t>(request.values.size())
                                                       : request.values[0];
}

ResponseCheck failed(ResponseError error) noexcept
{
    return {ResponseStatus::failed, error, 0, 0};
}

} // namespace

WriteRequest registerWrite(std::uint8_t unit, std::uint16_t start, std::span<const std::uint8_t> registers)
{
    WriteRequest request{unit, functionWriteRegister, start, {}};
    // An odd last byte is left out, and fewer than two bytes leave no values, which wellFormed
    // then refuses.
    for (std::size_t i = 0; i + 1 < registers.size(); i += 2)
        request.values.push_back(word(registers, i));
    if (request.values.size() > 1)
        request.function = functionWriteRegisters;
    return request;
}

WriteRequest coilWrite(std::uint8_t unit, std::uint16_t address, bool on)
{
    return {unit, functionWriteCoil, address, {on ? coilOn : coilOff}};
}

std::vector<std::uint8_t> writePdu(const WriteRequest& request)
{
    std::vector<std::uint8_t> pdu;
    if (!wellFormed(request))
        return pdu;
    pdu.push_back(request.function);
    put(pdu, request.start);
    if (request.function == functionWriteRegisters) {
        put(pdu, static_cast<std::uint16_t>(request.values.size()));
        // The count fits its one byte because wellFormed stops at 123 registers, which are 246
        // bytes.
        pdu.push_back(static_cast<std::uint8_t>(2 * request.values.size()));
        for (const std::uint16_t v : request.values)
            put(pdu, v);
    } else {
        put(pdu, request.values[0]);
    }
    return pdu;
}

bool isWriteEcho(const WriteRequest& request, std::span<const std::uint8_t> pdu) noexcept
{
    return wellFormed(request) && pdu.size() == 5 && pdu[0] == request.function && word(pdu, 1) == request.start &&
           word(pdu, 3) == echoedSecond(request);
}

ResponseCheck checkWriteReply(const WriteRequest& request, std::span<const std::uint8_t> bytes) noexcept
{
    if (const auto start = checkReplyStart(request.unit, request.function, bytes))
        return *start;
    // wellFormed is tested here because echoedSecond below may read values[0].
    if (bytes[1] != request.function || !wellFormed(request))
        return failed(ResponseError::wrongFunction);
    // Fewer than 8 bytes give the default result, before the CRC or the fields are looked at.
    if (bytes.size() < writeReplyLength)
        return {};
    const auto frame = bytes.first(writeReplyLength);
    if (!crcMatches(frame))
        return failed(ResponseError::badCrc);
    // The offsets are one more than in isWriteEcho because the unit comes first: 01 06 00 10 12 34
    // holds the start 0x0010 at 2 and the value 0x1234 at 4.
    if (word(frame, 2) != request.start || word(frame, 4) != echoedSecond(request))
        return failed(ResponseError::byteCount);
    return {ResponseStatus::complete, ResponseError::none, 0, writeReplyLength};
}

MbapCheck checkMbapWriteReply(const WriteRequest& request, std::uint16_t transactionId,
                              std::span<const std::uint8_t> bytes) noexcept
{
    return checkMbapFrame(request.unit, request.function, transactionId, bytes, [&](std::span<const std::uint8_t> pdu) {
        return isWriteEcho(request, pdu) ? MbapStatus::complete : MbapStatus::mismatch;
    });
}

} // namespace ferrox::modbus
