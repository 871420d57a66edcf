/*
 * Judges received bytes against the read request they should answer and takes values out of
 * replies that pass. checkReplyStart deals with the unit and the exception form, then
 * checkResponse goes on to function, byte count and CRC. The frame checks look only at bytes
 * already present, so they can be repeated as a frame grows, and a mismatch shows before the frame
 * is whole. check and checkPdu build a GoodResponse only after such a test; its accessors rely on
 * that and test the address, not the data's length.
 */
#include "ferrox/modbus/response.h"

#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/frame.h"

namespace ferrox::modbus {
namespace {

bool isBitFunction(std::uint8_t function)
{
    return function == functionReadCoils || function == functionReadDiscreteInputs;
}

bool isRegisterFunction(std::uint8_t function)
{
    return function == functionReadHoldingRegisters || function == functionReadInputRegisters;
}

ResponseCheck failed(ResponseError error)
{
    return {ResponseStatus::failed, error, 0, 0};
}

} // namespace

// Registers take two bytes each, while coils and discrete inputs are packed eight to a byte and
// rounded up: 10 coils need (10 + 7) / 8 = 2 bytes. Another function gives 0, which checkPdu uses
// to refuse it.
std::size_t expectedByteCount(const ReadRequest& request) noexcept
{
    if (isRegisterFunction(request.function))
        return 2u * request.quantity;
    if (isBitFunction(request.function))
        return (request.quantity + 7u) / 8u;
    return 0;
}

std::size_t rtuReplyLength(const ReadRequest& request) noexcept
{
    // The 5 covers unit, function, byte count and two CRC bytes, so 10 registers make a reply of
    // 25.
    return 5 + expectedByteCount(request);
}

// An empty optional means the reply is no exception and the caller must judge the rest. At least
// two bytes are present then, which checkResponse relies on when it reads bytes[1].
std::optional<ResponseCheck> checkReplyStart(std::uint8_t unit, std::uint8_t function,
                                             std::span<const std::uint8_t> bytes) noexcept
{
    const std::size_t n = bytes.size();
    if (n == 0)
        return ResponseCheck{};
    if (bytes[0] != unit)
        return failed(ResponseError::wrongUnit);
    if (n < 2)
        return ResponseCheck{};
    if (bytes[1] != (function | exceptionFlag))
        return std::nullopt;
    // Unit, function, exception code and two CRC bytes.
    constexpr std::size_t length = 5;
    if (n < length)
        return ResponseCheck{};
    if (!crcMatches(bytes.first(length)))
        return failed(ResponseError::badCrc);
    return ResponseCheck{ResponseStatus::exception, ResponseError::none, bytes[2], length};
}

ResponseCheck checkResponse(const ReadRequest& request, std::span<const std::uint8_t> bytes) noexcept
{
    if (const auto start = checkReplyStart(request.unit, request.function, bytes))
        return *start;
    const std::size_t n = bytes.size();
    if (bytes[1] != request.function || !(isBitFunction(request.function) || isRegisterFunction(request.function)))
        return failed(ResponseError::wrongFunction);
    if (n < 3)
        return {};

    const std::size_t count = bytes[2];
    // Comparing the count before using it as a length makes a corrupted one fail at once, instead
    // of leaving the caller waiting for bytes that will not come.
    if (count != expectedByteCount(request))
        return failed(ResponseError::byteCount);
    const std::size_t length = 3 + count + 2;
    if (n < length)
        return {};
    if (!crcMatches(bytes.first(length)))
        return failed(ResponseError::badCrc);
    return {ResponseStatus::complete, ResponseError::none, 0, length};
}

// Measures a reply from a unit other than the one asked. With no matching request to compare
// against, the length comes from the frame itself: 5 for an exception, 8 for a write, 5 plus the
// byte count for a read. Here complete means a whole frame, not an answer to request.
ResponseCheck checkOtherUnitReply(const ReadRequest& request, std::span<const std::uint8_t> bytes) noexcept
{
    const std::size_t n = bytes.size();
    if (n == 0)
        return {};
    // failed without an error means that the bytes come from the asked unit, so this check does
    // not apply.
    if (bytes[0] == request.unit)
        return failed(ResponseError::none);
    if (n < 2)
        return {};
    const auto function = static_cast<std::uint8_t>(bytes[1] & ~exceptionFlag);
    // Writes (5, 6, 16) are answered with 8 bytes.
    const bool write = function == 5 || function == 6 || function == 16;
    if (!isBitFunction(function) && !isRegisterFunction(function) && !write)
        return failed(ResponseError::wrongFunction);
    std::size_t length = 5;
    if ((bytes[1] & exceptionFlag) == 0 && write) {
        length = 8;
    } else if ((bytes[1] & exceptionFlag) == 0) {
        if (n < 3)
            return {};
        length = 3 + std::size_t{bytes[2]} + 2;
    }
    if (n < length)
        return {};
    if (!crcMatches(bytes.first(length)))
        return failed(ResponseError::badCrc);
    return {ResponseStatus::complete, ResponseError::none, 0, length};
}

std::optional<GoodResponse> GoodResponse::check(const ReadRequest& request,
                                                std::span<const std::uint8_t> bytes) noexcept
{
    const ResponseCheck c = checkResponse(request, bytes);
    if (c.status != ResponseStatus::complete)
        return std::nullopt;
    // Cuts off three leading bytes and the two of the CRC. The result views the caller's bytes, so
    // it must be used before they are released or overwritten.
    return GoodResponse(request, bytes.subspan(3, c.length - 5));
}

std::optional<GoodResponse> GoodResponse::checkPdu(const ReadRequest& request,
                                                   std::span<const std::uint8_t> pdu) noexcept
{
    const std::size_t count = expectedByteCount(request);
    // A PDU has neither unit nor CRC, so function and count sit at 0 and 1, and the size must
    // match exactly.
    if (count == 0 || pdu.size() != 2 + count || pdu[0] != request.function || pdu[1] != count)
        return std::nullopt;
    return GoodResponse(request, pdu.subspan(2));
}

std::optional<std::uint16_t> GoodResponse::object(std::uint16_t address) const noexcept
{
    if (address < request_.start)
        return std::nullopt;
    const std::size_t offset = address - request_.start;
    if (offset >= request_.quantity)
        return std::nullopt;
    if (isRegisterFunction(request_.function))
        return static_cast<std::uint16_t>((data_[2 * offset] << 8) | data_[2 * offset + 1]);
    // Bits are packed from the least significant upwards: offset 10 is bit 2 of byte 1.
    return static_cast<std::uint16_t>((data_[offset / 8] >> (offset % 8)) & 1u);
}

std::optional<std::span<const std::uint8_t>> GoodResponse::registers(std::uint16_t address,
                                                                     std::uint16_t count) const noexcept
{
    if (!isRegisterFunction(request_.function) || address < request_.start)
        return std::nullopt;
    const std::size_t offset = address - request_.start;
    // offset is a size_t, so the sum cannot wrap at 16 bits and let a range past the end through.
    if (offset + count > request_.quantity)
        return std::nullopt;
    return data_.subspan(2 * offset, 2u * count);
}

std::optional<ValueRecord> GoodResponse::value(std::uint16_t address, std::uint16_t dataType) const noexcept
{
    const auto o = object(address);
    if (!o)
        return std::nullopt;
    return toValueRecord(*o, dataType);
}

std::optional<std::uint16_t> objectValue(const ReadRequest& request, std::span<const std::uint8_t> frame,
                                         std::uint16_t address) noexcept
{
    const auto response = GoodResponse::check(request, frame);
    return response ? response->object(address) : std::nullopt;
}

// Unlike toDataType, this does no range check: vtI1 keeps just the low byte, so 0x01FF gives -1.
// Types other than these four give an empty result.
std::optional<ValueRecord> toValueRecord(std::uint16_t object, std::uint16_t dataType) noexcept
{
    ValueRecord record;
    record.vt = dataType;
    switch (dataType) {
    case vtI1:
        record.cVal = static_cast<std::int8_t>(static_cast<std::uint8_t>(object & 0xFF));
        return record;
    case vtI4:
        record.lVal = object;
        return record;
    case vtR4:
        record.fltVal = static_cast<float>(object);
        return record;
    case vtR8:
        record.dblVal = static_cast<double>(object);
        return record;
    default:
        return std::nullopt;
    }
}

// Checks the whole frame, CRC included, on each call; for several tags, one GoodResponse spares
// the repetition.
std::optional<ValueRecord> decodeValue(const ReadRequest& request, std::span<const std::uint8_t> frame,
                                       std::uint16_t address, std::uint16_t dataType) noexcept
{
    const auto response = GoodResponse::check(request, frame);
    return response ? response->value(address, dataType) : std::nullopt;
}

} // namespace ferrox::modbus
