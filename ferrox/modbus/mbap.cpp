/*
 * Decides what the bytes received so far on a TCP connection amount to, working from the header
 * inwards: protocol id, length, whole frame, transaction, exception, and last the caller's judge
 * of the PDU. A broken verdict has length 0, since nothing after it can be located.
 */
#include "ferrox/modbus/mbap.h"

#include "ferrox/modbus/frame.h"

namespace ferrox::modbus {
namespace {

// The caller must have made sure of six bytes.
std::size_t lengthField(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::size_t>(bytes[4] << 8 | bytes[5]);
}

MbapCheck verdict(MbapStatus status, std::size_t length = 0, std::uint8_t code = 0)
{
    return {status, length, code};
}

} // namespace

MbapCheck checkMbapFrame(std::uint8_t unit, std::uint8_t function, std::uint16_t transactionId,
                         std::span<const std::uint8_t> bytes, const MbapPduJudge& judge) noexcept
{
    const std::size_t n = bytes.size();
    // Each protocol id byte is tested as soon as it is there, so a wrong stream is refused without
    // waiting for a whole header.
    if (n >= 3 && bytes[2] != 0)
        return verdict(MbapStatus::broken);
    if (n >= 4 && bytes[3] != 0)
        return verdict(MbapStatus::broken);
    if (n < 6)
        return {};
    const std::size_t follows = lengthField(bytes);
    if (follows < mbapMinLength || follows > mbapMaxLength)
        return verdict(MbapStatus::broken);
    // A length field of 5, as for one register read, means 11 bytes in all.
    const std::size_t total = 6 + follows;
    if (n < total)
        return {};

    const auto id = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    if (id != transactionId)
        return verdict(MbapStatus::late, total);

    // follows is at least 2 here, so pdu[0] exists.
    const std::span<const std::uint8_t> pdu = bytes.subspan(mbapHeaderLength, follows - 1);
    if (pdu[0] == (function | exceptionFlag)) {
        if (pdu.size() != 2)
            return verdict(MbapStatus::broken);
        if (bytes[6] != unit)
            return verdict(MbapStatus::mismatch, total);
        return verdict(MbapStatus::exception, total, pdu[1]);
    }
    // An exception to another function is a whole frame if it has its two bytes; any other size
    // contradicts itself.
    if ((pdu[0] & exceptionFlag) != 0)
        return verdict(pdu.size() == 2 ? MbapStatus::mismatch : MbapStatus::broken, pdu.size() == 2 ? total : 0);
    const MbapStatus status = judge(pdu);
    // The unit is compared after the judge, so that a PDU that contradicts itself stays broken
    // whichever unit sent it.
    if (status == MbapStatus::complete && bytes[6] != unit)
        return verdict(MbapStatus::mismatch, total);
    return verdict(status, status == MbapStatus::broken ? 0 : total);
}

MbapCheck checkMbapReply(const ReadRequest& request, std::uint16_t transactionId,
                         std::span<const std::uint8_t> bytes) noexcept
{
    return checkMbapFrame(request.unit, request.function, transactionId, bytes, [&](std::span<const std::uint8_t> pdu) {
        // A read answer carries its byte count; the length must agree with it, whatever it answers.
        if (pdu.size() < 2 || pdu.size() != 2 + std::size_t{pdu[1]})
            return MbapStatus::broken;
        // An expected count of 0 is refused even if the reply also says 0.
        if (pdu[0] != request.function || pdu[1] != expectedByteCount(request) || expectedByteCount(request) == 0)
            return MbapStatus::mismatch;
        return MbapStatus::complete;
    });
}

std::span<const std::uint8_t> mbapPdu(std::span<const std::uint8_t> bytes) noexcept
{
    if (bytes.size() < mbapHeaderLength)
        return {};
    const std::size_t follows = lengthField(bytes);
    // A length of 0 would make follows - 1 wrap.
    if (follows < 1 || bytes.size() < 6 + follows)
        return {};
    return bytes.subspan(mbapHeaderLength, follows - 1);
}

} // namespace ferrox::modbus
