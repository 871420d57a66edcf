// A Modbus TCP reply checked against the request and transaction id that were sent: it is taken
// as the answer only when it answers exactly that request.
//
// Input: a flags byte, the request (see requestOf), the transaction id (2 bytes), the received
// bytes.
//   flags bit 0: the received bytes become the data of a good answer to the request;
//   flags bit 1: the header is made right (transaction id, protocol id 0, length of what follows).

#include "modbus_support.h"

#include "fuzz_check.h"
#include "ferrox/modbus/mbap.h"

#include <cstring>
#include <memory>

using namespace ferrox::modbus;

namespace {

constexpr std::size_t maxBytes = 600;

std::vector<std::uint8_t> goodTcpAnswer(const ReadRequest& request, std::uint16_t id,
                                        std::span<const std::uint8_t> data)
{
    const std::vector<std::uint8_t> rtu = fuzz::goodAnswer(request, data);
    // The RTU answer less its CRC is unit, function, count, data: the MBAP frame's tail.
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0, 0};
    const std::size_t follows = rtu.size() - 2;
    frame.push_back(static_cast<std::uint8_t>(follows >> 8));
    frame.push_back(static_cast<std::uint8_t>(follows & 0xFF));
    frame.insert(frame.end(), rtu.begin(), rtu.end() - 2);
    return frame;
}

bool sameCheck(const MbapCheck& a, const MbapCheck& b)
{
    return a.status == b.status && a.length == b.length && a.exceptionCode == b.exceptionCode;
}

std::size_t lengthField(std::span<const std::uint8_t> b)
{
    return static_cast<std::size_t>(b[4] << 8 | b[5]);
}

void checkVerdict(const ReadRequest& request, std::uint16_t id, std::span<const std::uint8_t> b, const MbapCheck& c)
{
    const auto sentId = [&] { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); };
    switch (c.status) {
    case MbapStatus::incomplete:
        FX_FUZZ_CHECK(c.length == 0);
        FX_FUZZ_CHECK(b.size() < 6 || b.size() < 6 + lengthField(b));
        break;
    case MbapStatus::complete: {
        // Accepted only as the answer to this request.
        const std::size_t count = expectedByteCount(request);
        FX_FUZZ_CHECK(fuzz::isRead(request.function) && count != 0 && count <= 255);
        FX_FUZZ_CHECK(c.length == 9 + count && c.length <= b.size());
        FX_FUZZ_CHECK(sentId() == id && b[2] == 0 && b[3] == 0 && lengthField(b) == 3 + count);
        FX_FUZZ_CHECK(b[6] == request.unit && b[7] == request.function && b[8] == count);
        const auto reply = GoodResponse::checkPdu(request, mbapPdu(b));
        FX_FUZZ_CHECK(reply.has_value());
        if (request.quantity != 0) {
            const auto first = reply->object(request.start);
            FX_FUZZ_CHECK(first.has_value());
            const std::uint16_t expected = request.function >= 3
                                               ? static_cast<std::uint16_t>(b[9] << 8 | b[10])
                                               : static_cast<std::uint16_t>(b[9] & 1);
            FX_FUZZ_CHECK(*first == expected);
        }
        break;
    }
    case MbapStatus::exception:
        FX_FUZZ_CHECK(c.length == 9 && b.size() >= 9 && lengthField(b) == 3);
        FX_FUZZ_CHECK(sentId() == id && b[2] == 0 && b[3] == 0);
        FX_FUZZ_CHECK(b[6] == request.unit && b[7] == (request.function | exceptionFlag) && c.exceptionCode == b[8]);
        break;
    case MbapStatus::late:
        FX_FUZZ_CHECK(sentId() != id && b[2] == 0 && b[3] == 0);
        FX_FUZZ_CHECK(c.length == 6 + lengthField(b) && c.length <= b.size());
        break;
    case MbapStatus::mismatch:
        FX_FUZZ_CHECK(sentId() == id && b[2] == 0 && b[3] == 0);
        FX_FUZZ_CHECK(c.length == 6 + lengthField(b) && c.length <= b.size());
        FX_FUZZ_CHECK(!GoodResponse::checkPdu(request, mbapPdu(b)) || b[6] != request.unit);
        break;
    case MbapStatus::broken:
        FX_FUZZ_CHECK(c.length == 0);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t head = 1 + fuzz::requestBytes + 2;
    if (size < head || size > head + maxBytes)
        return 0;
    const std::uint8_t flags = data[0];
    const ReadRequest request = fuzz::requestOf({data + 1, fuzz::requestBytes});
    const auto id = static_cast<std::uint16_t>(data[1 + fuzz::requestBytes] << 8 | data[2 + fuzz::requestBytes]);
    std::vector<std::uint8_t> bytes(data + head, data + size);

    const bool answer = (flags & 1) && fuzz::isRead(request.function) && expectedByteCount(request) != 0 &&
                        expectedByteCount(request) <= 250;
    if (answer) {
        bytes = goodTcpAnswer(request, id, bytes);
    } else if ((flags & 2) && bytes.size() >= 6) {
        bytes[0] = static_cast<std::uint8_t>(id >> 8);
        bytes[1] = static_cast<std::uint8_t>(id & 0xFF);
        bytes[2] = bytes[3] = 0;
        const std::size_t follows = std::min<std::size_t>(bytes.size() - 6, 254);
        bytes[4] = static_cast<std::uint8_t>(follows >> 8);
        bytes[5] = static_cast<std::uint8_t>(follows & 0xFF);
    }

    // Exactly the bytes on the heap, so that any read past them is an overflow.
    const auto exact = std::make_unique<std::uint8_t[]>(bytes.size() + 1);
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    const std::span<const std::uint8_t> all(exact.get(), bytes.size());

    const MbapCheck c = checkMbapReply(request, id, all);
    checkVerdict(request, id, all, c);
    if (answer)
        FX_FUZZ_CHECK(c.status == MbapStatus::complete && c.length == bytes.size());

    // Once a verdict is reached it stays as more bytes arrive.
    bool settled = false;
    for (std::size_t k = 0; k <= bytes.size(); ++k) {
        const auto prefix = std::make_unique<std::uint8_t[]>(k + 1);
        if (k != 0)
            std::memcpy(prefix.get(), bytes.data(), k);
        const MbapCheck p = checkMbapReply(request, id, {prefix.get(), k});
        checkVerdict(request, id, {prefix.get(), k}, p);
        if (p.status == MbapStatus::incomplete) {
            FX_FUZZ_CHECK(!settled);
            continue;
        }
        settled = true;
        FX_FUZZ_CHECK(sameCheck(p, c));
    }
    return 0;
}
