#pragma once
// Modbus TCP replies: the MBAP header (transaction id, protocol id 0, length, unit) in front of
// the PDU, checked against the request that was sent. A TCP stream keeps frames apart by their
// length field alone, so a length that cannot be right leaves no way to find the next frame.

#include "ferrox/modbus/response.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace ferrox::modbus {

inline constexpr std::size_t mbapHeaderLength = 7; // up to and including the unit id
// The length field counts the unit id and the PDU: at least a function code, at most the
// longest PDU (253 bytes).
inline constexpr std::size_t mbapMinLength = 2;
inline constexpr std::size_t mbapMaxLength = 254;

enum class MbapStatus {
    incomplete, // the start of a frame: wait for more
    complete,   // the good answer: `length` bytes
    exception,  // the device's exception answer: `length` bytes, `exceptionCode`
    late,       // a whole frame of another transaction: drop its `length` bytes and go on waiting
    mismatch,   // a whole frame of this transaction that does not answer the request (another
                // unit, function or byte count): `length` bytes, the request failed
    broken,     // the stream cannot be read on: a protocol id other than 0, or a length that
                // is out of range or disagrees with the PDU
};

struct MbapCheck {
    MbapStatus status = MbapStatus::incomplete;
    std::size_t length = 0;
    std::uint8_t exceptionCode = 0;
};

// Looks at the frame at the front of `bytes`; bytes after it are not examined.
MbapCheck checkMbapReply(const ReadRequest& request, std::uint16_t transactionId,
                         std::span<const std::uint8_t> bytes) noexcept;

// Judges the PDU (function code on) of this transaction's frame when it is no exception: complete,
// mismatch (it answers another request) or broken (it contradicts itself).
using MbapPduJudge = std::function<MbapStatus(std::span<const std::uint8_t> pdu)>;
// The header and exception checks of checkMbapReply for a request of any function.
MbapCheck checkMbapFrame(std::uint8_t unit, std::uint8_t function, std::uint16_t transactionId,
                         std::span<const std::uint8_t> bytes, const MbapPduJudge& judge) noexcept;

// The PDU of the frame at the front of `bytes` (after the unit id); empty when the header is not
// whole or announces more than `bytes` holds.
std::span<const std::uint8_t> mbapPdu(std::span<const std::uint8_t> bytes) noexcept;

} // namespace ferrox::modbus
