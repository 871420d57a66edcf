#pragma once
// What the Modbus fuzz targets share: a request read from the input and the protocol's own view
// of a good answer to it.

#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/response.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

using ferrox::modbus::ReadRequest;
using ferrox::modbus::ResponseCheck;

inline constexpr std::size_t requestBytes = 6;

// unit, function, start and quantity (high bytes first). Most function bytes give one of the four
// reads; 0xC0..0xCF give 0..15 and 0xD0 and above themselves, so that some requests ask for a
// function that does not read, with or without the exception flag.
inline ReadRequest requestOf(std::span<const std::uint8_t> in)
{
    ReadRequest r;
    r.unit = in[0];
    if (in[1] < 0xC0)
        r.function = static_cast<std::uint8_t>(1 + (in[1] & 3));
    else if (in[1] < 0xD0)
        r.function = static_cast<std::uint8_t>(in[1] - 0xC0);
    else
        r.function = in[1];
    r.start = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
    r.quantity = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
    return r;
}

inline bool isRead(std::uint8_t function)
{
    return function >= 1 && function <= 4;
}

inline bool sameCheck(const ResponseCheck& a, const ResponseCheck& b)
{
    return a.status == b.status && a.error == b.error && a.exceptionCode == b.exceptionCode && a.length == b.length;
}

// True when the last two of the first `length` bytes are the CRC of the ones before, low byte first.
inline bool crcAt(std::span<const std::uint8_t> frame, std::size_t length)
{
    if (length < 2 || length > frame.size())
        return false;
    const std::uint16_t sent = static_cast<std::uint16_t>(frame[length - 2] | frame[length - 1] << 8);
    return ferrox::modbus::crc16(frame.first(length - 2)) == sent;
}

inline void putCrc(std::span<std::uint8_t> frame, std::size_t length)
{
    const std::uint16_t crc = ferrox::modbus::crc16(frame.first(length - 2));
    frame[length - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[length - 1] = static_cast<std::uint8_t>(crc >> 8);
}

// The good answer a slave gives to `request` (a read of at most 255 data bytes), its data taken
// from `data` and zero where that runs out.
inline std::vector<std::uint8_t> goodAnswer(const ReadRequest& request, std::span<const std::uint8_t> data)
{
    const std::size_t count = ferrox::modbus::expectedByteCount(request);
    std::vector<std::uint8_t> frame(3 + count + 2, 0);
    frame[0] = request.unit;
    frame[1] = request.function;
    frame[2] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count && i < data.size(); ++i)
        frame[3 + i] = data[i];
    putCrc(frame, frame.size());
    return frame;
}

// The object at `offset` of a good answer as the protocol lays it out: registers high byte first,
// bits from bit 0 of the first data byte on.
inline std::uint16_t objectAt(const ReadRequest& request, std::span<const std::uint8_t> frame, std::size_t offset)
{
    if (request.function == 3 || request.function == 4)
        return static_cast<std::uint16_t>(frame[3 + 2 * offset] << 8 | frame[4 + 2 * offset]);
    return static_cast<std::uint16_t>(frame[3 + offset / 8] >> (offset % 8) & 1);
}

} // namespace fuzz
