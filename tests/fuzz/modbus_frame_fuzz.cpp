// Request frames built from what a configuration names (protocol, unit, addresses, quantities)
// into buffers of any size, read requests laid out, and the write time-outs of any line speed.
//
// Input: protocol byte, transaction id (2), unit, buffer size, speed (4), then the PDU.

#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/line_timing.h"

#include "fuzz_check.h"

#include <algorithm>
#include <memory>
#include <vector>

using namespace ferrox::modbus;

namespace {

constexpr std::uint8_t untouched = 0xA5;

std::int32_t protocolOf(std::uint8_t b)
{
    switch (b % 4) {
    case 0: return protocolRtu;
    case 1: return protocolTcp;
    case 2: return protocolNone;
    default: return static_cast<std::int32_t>(std::uint32_t{b} * 0x01010101u); // anything else, negative too
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t head = 9;
    if (size < head || size > head + 300)
        return 0;
    const std::int32_t protocol = protocolOf(data[0]);
    const std::uint16_t transaction = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::uint8_t unit = data[3];
    const std::size_t outSize = data[4] + (data[0] & 0x80 ? 64 : 0);
    const std::uint32_t baud = std::uint32_t{data[5]} << 24 | std::uint32_t{data[6]} << 16 | std::uint32_t{data[7]} << 8 | data[8];
    const std::vector<std::uint8_t> pdu(data + head, data + size);

    // Exactly `outSize` bytes, so that a write past them is an overflow.
    const auto out = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(outSize, 1));
    std::fill_n(out.get(), outSize, untouched);
    const std::size_t length = buildFrame(protocol, transaction, {out.get(), outSize}, unit, pdu);

    const std::size_t overhead = protocol == protocolRtu ? rtuOverhead : protocol == protocolTcp ? tcpOverhead : 0;
    const bool buildable = overhead != 0 && pdu.size() + overhead <= maxFrameLength && pdu.size() + overhead <= outSize;
    if (!buildable) {
        FX_FUZZ_CHECK(length == 0);
        FX_FUZZ_CHECK(std::all_of(out.get(), out.get() + outSize, [](std::uint8_t b) { return b == untouched; }));
    } else {
        FX_FUZZ_CHECK(length == pdu.size() + overhead);
        FX_FUZZ_CHECK(std::all_of(out.get() + length, out.get() + outSize, [](std::uint8_t b) { return b == untouched; }));
        const std::span<const std::uint8_t> frame(out.get(), length);
        if (protocol == protocolRtu) {
            FX_FUZZ_CHECK(frame[0] == unit && std::equal(pdu.begin(), pdu.end(), frame.begin() + 1));
            // A frame followed by its CRC, low byte first, has a CRC of zero.
            FX_FUZZ_CHECK(crc16(frame) == 0);
        } else {
            FX_FUZZ_CHECK(frame[0] == transaction >> 8 && frame[1] == (transaction & 0xFF));
            FX_FUZZ_CHECK(frame[2] == 0 && frame[3] == 0);
            FX_FUZZ_CHECK(std::size_t{frame[4]} << 8 == ((pdu.size() + 1) & 0xFF00) && frame[5] == ((pdu.size() + 1) & 0xFF));
            FX_FUZZ_CHECK(frame[6] == unit && std::equal(pdu.begin(), pdu.end(), frame.begin() + 7));
        }
    }
    // A read request's PDU: function, start and quantity, high bytes first.
    if (pdu.size() >= readPduLength) {
        const auto read = readPdu(pdu[0], static_cast<std::uint16_t>(pdu[1] << 8 | pdu[2]),
                                  static_cast<std::uint16_t>(pdu[3] << 8 | pdu[4]));
        FX_FUZZ_CHECK(std::equal(read.begin(), read.end(), pdu.begin()));
    }
    FX_FUZZ_CHECK(crc16(nullptr, pdu.size()) == 0xFFFF);
    FX_FUZZ_CHECK(crc16(pdu.data(), pdu.size()) == crc16(pdu));

    // The time per byte lets two characters of 11 bits leave, and no more than one whole
    // millisecond beyond.
    const WriteTimeouts t = writeTimeouts(baud);
    if (baud == 0) {
        FX_FUZZ_CHECK(t.multiplierMs == 0 && t.constantMs == 0);
    } else {
        const std::uint64_t needed = 2u * bitsPerCharacter * 1000u; // bit-milliseconds
        FX_FUZZ_CHECK(std::uint64_t{t.multiplierMs} * baud >= needed);
        FX_FUZZ_CHECK(t.multiplierMs == 0 || std::uint64_t{t.multiplierMs - 1} * baud < needed);
        FX_FUZZ_CHECK(t.constantMs > 0);
    }

    // The time bytes take on the line, rounded up to whole microseconds, and the silence that
    // ends a frame: at least three and a half characters, 1.75 ms on fast lines.
    const std::uint64_t bits = std::uint64_t{pdu.size()} * bitsPerCharacter * 1'000'000u;
    const auto wire = static_cast<std::uint64_t>(wireTime(baud, pdu.size()).count());
    if (baud == 0) {
        FX_FUZZ_CHECK(wire == 0);
    } else {
        FX_FUZZ_CHECK(wire * baud >= bits && (wire == 0 || (wire - 1) * baud < bits));
        FX_FUZZ_CHECK(responseTimeout(baud, pdu.size(), outSize) >= wireTime(baud, pdu.size() + outSize));
    }
    const auto gap = frameGap(baud).count();
    if (baud == 0 || baud > 19200)
        FX_FUZZ_CHECK(gap == 1750);
    else
        FX_FUZZ_CHECK(gap > 0 && 2 * gap >= wireTime(baud, 7).count());
    return 0;
}
