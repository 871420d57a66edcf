#pragma once
// Checks an RTU response against the request it answers and takes each tag's object from it.

#include "ferrox/modbus/value_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ferrox::modbus {

struct ReadRequest {
    std::uint8_t unit = 0;
    std::uint8_t function = 0; // 1..4
    std::uint16_t start = 0;
    std::uint16_t quantity = 0;
};

// Data bytes a good response to `request` carries: 2 per register, 1 bit per coil or input
// rounded up to whole bytes; 0 for a function that is not a read.
std::size_t expectedByteCount(const ReadRequest& request) noexcept;
// The length of the RTU reply to `request`: unit, function, byte count, the data and the CRC.
// An exception reply (5 bytes) is never longer.
std::size_t rtuReplyLength(const ReadRequest& request) noexcept;

enum class ResponseStatus {
    incomplete, // the bytes so far are the start of a possible answer
    complete,   // a good answer: `length` bytes
    exception,  // a Modbus exception answer: `length` bytes, `exceptionCode`
    failed,     // the bytes cannot be an answer: `error`
};

enum class ResponseError {
    none,
    wrongUnit,
    wrongFunction,
    byteCount, // disagrees with the quantity asked for
    badCrc,
};

struct ResponseCheck {
    ResponseStatus status = ResponseStatus::incomplete;
    ResponseError error = ResponseError::none;
    std::uint8_t exceptionCode = 0;
    std::size_t length = 0;
};

// What every RTU reply to `unit` and `function` starts with: empty while the frame may still be
// the reply proper, which the caller checks on; else the verdict: incomplete, another unit, or an
// exception answer (its CRC checked).
std::optional<ResponseCheck> checkReplyStart(std::uint8_t unit, std::uint8_t function,
                                             std::span<const std::uint8_t> bytes) noexcept;

// Looks at the frame that starts at the front of `bytes`; bytes after it are not examined.
ResponseCheck checkResponse(const ReadRequest& request, std::span<const std::uint8_t> bytes) noexcept;

// Whether the frame at the front of `bytes`, addressed to another unit than `request`'s, is a whole
// reply of that unit (a late answer on a line that several devices share): complete with its
// `length` when its shape and CRC are right, incomplete while more bytes may make it one, failed
// otherwise and for a frame of `request`'s own unit.
ResponseCheck checkOtherUnitReply(const ReadRequest& request, std::span<const std::uint8_t> bytes) noexcept;

// A good answer to `request`, checked once: its objects are then taken without checking again.
// It refers to the checked bytes and is valid while they are.
class GoodResponse {
public:
    // Empty unless the frame at the front of `bytes` is a complete good answer to `request`.
    static std::optional<GoodResponse> check(const ReadRequest& request, std::span<const std::uint8_t> bytes) noexcept;
    // The same for a PDU alone (function code, byte count, data), as a Modbus TCP frame carries it.
    static std::optional<GoodResponse> checkPdu(const ReadRequest& request, std::span<const std::uint8_t> pdu) noexcept;

    // A register's 16-bit value, or 0/1 for a coil or input; empty for an address outside the
    // range asked for.
    std::optional<std::uint16_t> object(std::uint16_t address) const noexcept;
    // The bytes of `count` registers from `address` on, as the reply carries them; empty for a
    // reply of coils or inputs and for registers outside the range asked for.
    std::optional<std::span<const std::uint8_t>> registers(std::uint16_t address, std::uint16_t count) const noexcept;
    // The object as a value of the tag's data type (see decodeValue).
    std::optional<ValueRecord> value(std::uint16_t address, std::uint16_t dataType) const noexcept;

private:
    GoodResponse(const ReadRequest& request, std::span<const std::uint8_t> data) noexcept
        : request_(request), data_(data)
    {
    }

    ReadRequest request_;
    std::span<const std::uint8_t> data_;
};

// The object at `address` in a good answer to `request`: a register's 16-bit value, or 0/1 for a
// coil or input. Empty when `frame` is not a complete good answer or the address lies outside the
// range asked for.
std::optional<std::uint16_t> objectValue(const ReadRequest& request, std::span<const std::uint8_t> frame,
                                         std::uint16_t address) noexcept;

// The object at `address` as a value of the tag's data type: Long is the unsigned 16-bit value,
// Float and Double that number, Byte its low 8 bits read as signed. String and other types take
// nothing from a device; neither does a frame that is not a good answer.
std::optional<ValueRecord> decodeValue(const ReadRequest& request, std::span<const std::uint8_t> frame,
                                       std::uint16_t address, std::uint16_t dataType) noexcept;

// Converts an object to a tag's data type; empty for String and unknown types.
std::optional<ValueRecord> toValueRecord(std::uint16_t object, std::uint16_t dataType) noexcept;

} // namespace ferrox::modbus
