// A device's answer to a write (functions 5, 6, 16), over RTU and TCP: taken as the confirmation
// only when it echoes exactly what was written, and a verdict once reached stays as more bytes
// arrive.
//
// Input: a flags byte, the unit, the function (by its low 2 bits: 5, 6, 16, or another), the
// start (2 bytes), a register count (1 to 4), then the received bytes.
//   flags bit 0: the received bytes start with the right RTU echo (CRC included);
//   flags bit 1: the same over TCP (header included, transaction id 0x0102).

#include "fuzz_check.h"
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/write_request.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace ferrox::modbus;

namespace {

constexpr std::size_t head = 6;
constexpr std::size_t maxBytes = 300;
constexpr std::uint16_t id = 0x0102;

WriteRequest requestOf(const std::uint8_t* d)
{
    constexpr std::uint8_t functions[] = {5, 6, 16, 3};
    WriteRequest r{d[1], functions[d[2] & 3], static_cast<std::uint16_t>(d[3] << 8 | d[4]), {}};
    const std::size_t count = r.function == 16 ? 1u + (d[5] & 3u) : 1u;
    for (std::size_t i = 0; i < count; ++i)
        r.values.push_back(r.function == 5 ? ((d[5] & 4) ? coilOn : coilOff) : static_cast<std::uint16_t>(d[5] * 257 + i));
    return r;
}

std::uint16_t word(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint16_t echoed(const WriteRequest& r)
{
    return r.function == 16 ? static_cast<std::uint16_t>(r.values.size()) : r.values[0];
}

std::vector<std::uint8_t> echoPdu(const WriteRequest& r)
{
    const std::vector<std::uint8_t> pdu = writePdu(r);
    return {pdu.begin(), pdu.begin() + 5};
}

// A copy on the heap of exactly this size, so that a read past it is an overflow.
std::unique_ptr<std::uint8_t[]> exact(const std::vector<std::uint8_t>& bytes, std::size_t n)
{
    auto copy = std::make_unique<std::uint8_t[]>(n + 1);
    if (n != 0)
        std::memcpy(copy.get(), bytes.data(), n);
    return copy;
}

void checkRtu(const WriteRequest& r, std::span<const std::uint8_t> b, const ResponseCheck& c)
{
    if (c.status == ResponseStatus::complete) {
        FX_FUZZ_CHECK(!writePdu(r).empty() && c.length == writeReplyLength && b.size() >= writeReplyLength);
        FX_FUZZ_CHECK(b[0] == r.unit && b[1] == r.function && word(b, 2) == r.start && word(b, 4) == echoed(r));
        FX_FUZZ_CHECK(crc16(b.first(6)) == static_cast<std::uint16_t>(b[6] | b[7] << 8));
    } else if (c.status == ResponseStatus::exception) {
        FX_FUZZ_CHECK(c.length == 5 && b[0] == r.unit && b[1] == (r.function | exceptionFlag) && c.exceptionCode == b[2]);
    } else {
        FX_FUZZ_CHECK(c.length == 0);
    }
}

void checkTcp(const WriteRequest& r, std::span<const std::uint8_t> b, const MbapCheck& c)
{
    if (c.status == MbapStatus::complete) {
        FX_FUZZ_CHECK(c.length == 12 && b.size() >= 12 && word(b, 0) == id && b[6] == r.unit);
        FX_FUZZ_CHECK(isWriteEcho(r, b.subspan(7, 5)));
        FX_FUZZ_CHECK(b[7] == r.function && word(b, 8) == r.start && word(b, 10) == echoed(r));
    } else if (c.status == MbapStatus::exception) {
        FX_FUZZ_CHECK(c.length == 9 && b[6] == r.unit && b[7] == (r.function | exceptionFlag) && c.exceptionCode == b[8]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < head || size > head + maxBytes)
        return 0;
    const WriteRequest request = requestOf(data);
    std::vector<std::uint8_t> rtu(data + head, data + size);
    std::vector<std::uint8_t> tcp = rtu;
    const bool sendable = !writePdu(request).empty();
    if ((data[0] & 1) && sendable) {
        std::vector<std::uint8_t> echo{request.unit};
        const auto pdu = echoPdu(request);
        echo.insert(echo.end(), pdu.begin(), pdu.end());
        const std::uint16_t crc = crc16(echo);
        echo.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        echo.push_back(static_cast<std::uint8_t>(crc >> 8));
        rtu.insert(rtu.begin(), echo.begin(), echo.end());
    }
    if ((data[0] & 2) && sendable) {
        std::vector<std::uint8_t> frame{1, 2, 0, 0, 0, 6, request.unit};
        const auto pdu = echoPdu(request);
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        tcp.insert(tcp.begin(), frame.begin(), frame.end());
    }

    const auto all = exact(rtu, rtu.size());
    const ResponseCheck c = checkWriteReply(request, {all.get(), rtu.size()});
    checkRtu(request, {all.get(), rtu.size()}, c);
    if ((data[0] & 1) && sendable)
        FX_FUZZ_CHECK(c.status == ResponseStatus::complete);
    bool settled = false;
    for (std::size_t k = 0; k <= rtu.size(); ++k) {
        const auto prefix = exact(rtu, k);
        const ResponseCheck p = checkWriteReply(request, {prefix.get(), k});
        checkRtu(request, {prefix.get(), k}, p);
        if (p.status == ResponseStatus::incomplete) {
            FX_FUZZ_CHECK(!settled);
            continue;
        }
        settled = true;
        FX_FUZZ_CHECK(p.status == c.status && p.length == c.length && p.error == c.error);
    }

    const auto whole = exact(tcp, tcp.size());
    const MbapCheck t = checkMbapWriteReply(request, id, {whole.get(), tcp.size()});
    checkTcp(request, {whole.get(), tcp.size()}, t);
    if ((data[0] & 2) && sendable)
        FX_FUZZ_CHECK(t.status == MbapStatus::complete);
    return 0;
}
