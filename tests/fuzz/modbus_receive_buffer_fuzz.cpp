// The receive buffer fed as a serial line delivers: pieces of any size, checked and released
// after each one as the response thread does.
//
// Input: a flags byte, the request (see requestOf), then steps of one control byte each:
//   control & 0xC0 == 0x00: a piece of (control & 0x3F) * 5 bytes follows (fewer at the end);
//   control & 0xC0 == 0x40: consume (control & 0x3F) * 9 bytes;
//   control & 0xC0 == 0x80: clear;
//   control & 0xC0 == 0xC0: a good answer to the request arrives, cut after (control & 0x3F) * 5
//                           bytes into two pieces; its data are the next bytes of the input.
// The buffer is checked against a plain byte vector after every step.

#include "ferrox/modbus/receive_buffer.h"
#include "modbus_support.h"

#include "fuzz_check.h"

#include <algorithm>
#include <cstring>
#include <deque>

using namespace ferrox::modbus;

namespace {

struct Model {
    std::vector<std::uint8_t> bytes;
    // While nothing but good answers has arrived since the buffer was last empty: those not yet
    // taken, in the order they were sent.
    bool tracking = true;
    std::deque<std::vector<std::uint8_t>> sent;

    void untrack()
    {
        tracking = false;
        sent.clear();
    }
    void emptied()
    {
        tracking = true;
        sent.clear();
    }
};

bool sameBytes(const ReceiveBuffer& buffer, const std::vector<std::uint8_t>& bytes)
{
    const auto b = buffer.bytes();
    return b.size() == bytes.size() && buffer.size() == bytes.size() && buffer.empty() == bytes.empty() &&
           std::equal(b.begin(), b.end(), bytes.begin());
}

void append(ReceiveBuffer& buffer, Model& model, std::span<const std::uint8_t> piece)
{
    const std::size_t room = ReceiveBuffer::capacity - model.bytes.size();
    const std::size_t kept = buffer.append(piece);
    FX_FUZZ_CHECK(kept == std::min(piece.size(), room));
    model.bytes.insert(model.bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(kept));
    FX_FUZZ_CHECK(sameBytes(buffer, model.bytes));
}

// What the response thread does after each piece: take every finished response from the front.
void drain(ReceiveBuffer& buffer, Model& model, const ReadRequest& request)
{
    for (;;) {
        const ResponseCheck c = buffer.check(request);
        FX_FUZZ_CHECK(fuzz::sameCheck(c, checkResponse(request, model.bytes)));
        if (model.tracking && !model.sent.empty()) {
            // Nothing but good answers is waiting: the front one is taken as soon as it is whole.
            const bool whole = model.bytes.size() >= model.sent.front().size();
            FX_FUZZ_CHECK(c.status == (whole ? ResponseStatus::complete : ResponseStatus::incomplete));
        }
        if (c.status == ResponseStatus::incomplete) {
            // Nothing is finished: releasing keeps every byte.
            buffer.release(c);
            FX_FUZZ_CHECK(sameBytes(buffer, model.bytes));
            return;
        }
        const auto response = buffer.response(request);
        FX_FUZZ_CHECK(response.has_value() == (c.status == ResponseStatus::complete));
        if (response) {
            // A good answer that was sent whole comes out whole, in order.
            if (model.tracking && !model.sent.empty()) {
                const auto& expected = model.sent.front();
                FX_FUZZ_CHECK(c.length == expected.size() &&
                              std::equal(expected.begin(), expected.end(), model.bytes.begin()));
                model.sent.pop_front();
            }
            if (request.quantity > 0) {
                const auto object = response->object(request.start);
                FX_FUZZ_CHECK(object && *object == fuzz::objectAt(request, model.bytes, 0));
                const auto v = buffer.value(request, request.start, vtI4);
                FX_FUZZ_CHECK(v && v->lVal == *object);
            }
        }
        buffer.release(c);
        if (c.status == ResponseStatus::failed) {
            model.bytes.clear();
            model.emptied();
        } else {
            model.bytes.erase(model.bytes.begin(), model.bytes.begin() + static_cast<std::ptrdiff_t>(c.length));
        }
        FX_FUZZ_CHECK(sameBytes(buffer, model.bytes));
        if (model.bytes.empty())
            model.emptied();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Enough for a few responses and pieces of them: longer inputs only run slower.
    if (size < 1 + fuzz::requestBytes || size > 1 + fuzz::requestBytes + 1024)
        return 0;
    const bool drainEachStep = (data[0] & 1) == 0;
    const ReadRequest request = fuzz::requestOf({data + 1, fuzz::requestBytes});
    const bool canAnswer = fuzz::isRead(request.function) && expectedByteCount(request) <= 255;
    std::span<const std::uint8_t> in(data + 1 + fuzz::requestBytes, size - 1 - fuzz::requestBytes);

    ReceiveBuffer buffer;
    Model model;
    while (!in.empty()) {
        const std::uint8_t control = in[0];
        in = in.subspan(1);
        const std::size_t n = control & 0x3F;
        switch (control & 0xC0) {
        case 0x00: {
            const auto piece = in.first(std::min(n * 5, in.size()));
            in = in.subspan(piece.size());
            model.untrack();
            append(buffer, model, piece);
            break;
        }
        case 0x40: {
            const std::size_t before = model.bytes.size();
            buffer.consume(n * 9);
            model.bytes.erase(model.bytes.begin(),
                              model.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n * 9, before)));
            FX_FUZZ_CHECK(sameBytes(buffer, model.bytes));
            if (model.bytes.empty())
                model.emptied();
            else
                model.untrack();
            break;
        }
        case 0x80:
            buffer.clear();
            model.bytes.clear();
            model.emptied();
            FX_FUZZ_CHECK(sameBytes(buffer, model.bytes));
            break;
        default: {
            if (!canAnswer)
                break;
            const auto payload = in.first(std::min(expectedByteCount(request), in.size()));
            in = in.subspan(payload.size());
            const auto frame = fuzz::goodAnswer(request, payload);
            if (model.bytes.size() + frame.size() > ReceiveBuffer::capacity)
                model.untrack();
            else if (model.tracking)
                model.sent.push_back(frame);
            const std::size_t cut = std::min(n * 5, frame.size());
            append(buffer, model, std::span<const std::uint8_t>(frame).first(cut));
            if (drainEachStep)
                drain(buffer, model, request);
            append(buffer, model, std::span<const std::uint8_t>(frame).subspan(cut));
            break;
        }
        }
        if (drainEachStep)
            drain(buffer, model, request);
    }
    drain(buffer, model, request);
    // Every good answer that arrived whole was taken, and nothing is left of them.
    if (model.tracking)
        FX_FUZZ_CHECK(model.sent.empty() && buffer.empty());
    return 0;
}
