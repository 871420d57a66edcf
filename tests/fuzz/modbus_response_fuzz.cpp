// An RTU response checked against its request, then decoded for every tag it carries.
//
// Input: a flags byte, the request (see requestOf), the received bytes.
//   flags bit 0: the CRC is made right where the frame's own byte count ends it;
//   flags bit 1: the received bytes are replaced by the good answer that carries them as data.

#include "modbus_support.h"

#include "fuzz_check.h"

#include <array>
#include <cstring>
#include <memory>

using namespace ferrox::modbus;

namespace {

constexpr std::size_t maxFrameBytes = 600;

// Exactly the frame's bytes on the heap, so that any read past them is an overflow.
struct ExactCopy {
    explicit ExactCopy(std::span<const std::uint8_t> bytes)
        : data(std::make_unique<std::uint8_t[]>(bytes.size())), size(bytes.size())
    {
        // An empty span may hold a null pointer, which memcpy must not be given even for a length
        // of 0.
        if (!bytes.empty())
            std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::span<const std::uint8_t> span() const { return {data.get(), size}; }

    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
};

// The wider types take the object as an unsigned number, so 0xFFFF gives 65535 and not -1. vtI1
// keeps only the low byte, as signed: 0x12FF gives -1.
void checkValue(const std::optional<ValueRecord>& v, std::uint16_t object, std::uint16_t type)
{
    switch (type) {
    case vtI4:
        FX_FUZZ_CHECK(v && v->vt == type && v->lVal == object);
        break;
    case vtR4:
        FX_FUZZ_CHECK(v && v->vt == type && v->fltVal == static_cast<float>(object));
        break;
    case vtR8:
        FX_FUZZ_CHECK(v && v->vt == type && v->dblVal == static_cast<double>(object));
        break;
    case vtI1:
        FX_FUZZ_CHECK(v && v->vt == type && v->cVal == static_cast<std::int8_t>(object & 0xFF));
        break;
    default:
        FX_FUZZ_CHECK(!v);
        // Leaves here because v is empty and the check of the reserved fields below dereferences
        // it.
        return;
    }
    FX_FUZZ_CHECK(v->reserved1 == 0 && v->reserved2 == 0 && v->reserved3 == 0);
}

// Every object of a complete good answer, and nothing outside the range asked for.
void checkDecoding(const ReadRequest& request, std::span<const std::uint8_t> frame, std::uint16_t otherType)
{
    const ExactCopy exact(frame);
    const auto good = GoodResponse::check(request, exact.span());
    FX_FUZZ_CHECK(good.has_value());

    // In 32 bits the end cannot wrap: start 0xFFFF with quantity 2 gives 0x10001, and the loop
    // stops after 0xFFFF instead of going on at address 0.
    const std::uint32_t end = std::uint32_t{request.start} + request.quantity;
    for (std::uint32_t address = request.start; address < end && address <= 0xFFFF; ++address) {
        const auto object = good->object(static_cast<std::uint16_t>(address));
        // The expected object is worked out from the raw frame. With start 100, address 102 is
        // offset 2, so a register comes from bytes 7 and 8. For bits, offset 10 is bit 2 of byte
        // 4.
        FX_FUZZ_CHECK(object && *object == fuzz::objectAt(request, frame, address - request.start));
    }
    const std::array<std::uint32_t, 3> outside{std::uint32_t{request.start} - 1, end, 0};
    for (const std::uint32_t address : outside) {
        // With start 0, start - 1 wraps to 0xFFFFFFFF and is skipped as no 16-bit address. So is
        // an end of 0x10000 or more, and 0 when the range covers it.
        if (address > 0xFFFF || (address >= request.start && address < end))
            continue;
        const auto a = static_cast<std::uint16_t>(address);
        FX_FUZZ_CHECK(!good->object(a) && !good->value(a, vtI4) && !decodeValue(request, exact.span(), a, vtR4));
    }

    // Every tag type at the first and last address, through all three ways in.
    const std::array<std::uint16_t, 8> types{vtEmpty, vtNull, vtI4, vtR4, vtR8, vtBstr, vtI1, otherType};
    for (const std::uint32_t address : {std::uint32_t{request.start}, end - 1}) {
        // With quantity 0 there is no first or last object, and end - 1 would lie before start.
        if (request.quantity == 0 || address > 0xFFFF)
            continue;
        const auto a = static_cast<std::uint16_t>(address);
        const std::uint16_t object = *good->object(a);
        FX_FUZZ_CHECK(objectValue(request, exact.span(), a) == object);
        for (const std::uint16_t type : types) {
            const auto v = good->value(a, type);
            checkValue(v, object, type);
            const auto d = decodeValue(request, exact.span(), a, type);
            FX_FUZZ_CHECK(v.has_value() == d.has_value());
            // Compared byte by byte, so both ways must also agree in the fields the type does not
            // use. d can be dereferenced because the line above has shown that it is present
            // whenever v is.
            FX_FUZZ_CHECK(!v || std::memcmp(&*v, &*d, sizeof *v) == 0);
        }
    }
}

// What a final verdict says must be true of the bytes.
void checkVerdict(const ReadRequest& request, std::span<const std::uint8_t> bytes, const ResponseCheck& c)
{
    // A request function that already has the flag is unchanged by the OR, so a reply that merely
    // repeats it counts as an exception here.
    const bool exceptionFunction = bytes.size() > 1 && bytes[1] == (request.function | exceptionFlag);
    switch (c.status) {
    case ResponseStatus::incomplete:
        FX_FUZZ_CHECK(c.error == ResponseError::none && c.length == 0);
        break;
    case ResponseStatus::complete:
        FX_FUZZ_CHECK(c.error == ResponseError::none);
        FX_FUZZ_CHECK(fuzz::isRead(request.function));
        FX_FUZZ_CHECK(c.length == 3 + expectedByteCount(request) + 2 && c.length <= bytes.size());
        FX_FUZZ_CHECK(bytes[0] == request.unit && bytes[1] == request.function);
        FX_FUZZ_CHECK(bytes[2] == expectedByteCount(request));
        FX_FUZZ_CHECK(fuzz::crcAt(bytes, c.length));
        break;
    case ResponseStatus::exception:
        FX_FUZZ_CHECK(c.error == ResponseError::none && c.length == 5 && bytes.size() >= 5);
        FX_FUZZ_CHECK(bytes[0] == request.unit && exceptionFunction);
        FX_FUZZ_CHECK(c.exceptionCode == bytes[2]);
        FX_FUZZ_CHECK(fuzz::crcAt(bytes, 5));
        break;
    case ResponseStatus::failed:
        FX_FUZZ_CHECK(c.length == 0);
        switch (c.error) {
        case ResponseError::none:
            FX_FUZZ_CHECK(false);
            break;
        case ResponseError::wrongUnit:
            FX_FUZZ_CHECK(bytes[0] != request.unit);
            break;
        case ResponseError::wrongFunction:
            FX_FUZZ_CHECK(bytes[0] == request.unit && !exceptionFunction);
            // The function byte can match and still be refused when the request is not a read,
            // such as 6 answered with 6.
            FX_FUZZ_CHECK(bytes[1] != request.function || !fuzz::isRead(request.function));
            break;
        case ResponseError::byteCount:
            FX_FUZZ_CHECK(bytes[1] == request.function && fuzz::isRead(request.function));
            FX_FUZZ_CHECK(bytes[2] != expectedByteCount(request));
            break;
        case ResponseError::badCrc:
            FX_FUZZ_CHECK(bytes[0] == request.unit);
            FX_FUZZ_CHECK(exceptionFunction ? !fuzz::crcAt(bytes, 5) : !fuzz::crcAt(bytes, 5 + std::size_t{bytes[2]}));
            break;
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 + fuzz::requestBytes || size > 1 + fuzz::requestBytes + maxFrameBytes)
        return 0;
    const std::uint8_t flags = data[0];
    const ReadRequest request = fuzz::requestOf({data + 1, fuzz::requestBytes});
    std::vector<std::uint8_t> bytes(data + 1 + fuzz::requestBytes, data + size);

    // The count has to fit the frame's single byte: 128 registers need 256 data bytes, which would
    // be written as 0.
    const bool answer = (flags & 2) && fuzz::isRead(request.function) && expectedByteCount(request) <= 255;
    if (answer) {
        bytes = fuzz::goodAnswer(request, bytes);
    } else if ((flags & 1) && bytes.size() >= 3) {
        // An exception frame is 5 bytes whatever its third byte says; otherwise that byte is the
        // data count, so 4 gives a length of 9. A frame cut short of its length keeps the bytes it
        // came with.
        const std::size_t length = bytes[1] & exceptionFlag ? 5 : 5 + std::size_t{bytes[2]};
        if (length <= bytes.size())
            fuzz::putCrc(bytes, length);
    }

    const ExactCopy exact(bytes);
    const ResponseCheck c = checkResponse(request, exact.span());
    checkVerdict(request, exact.span(), c);
    if (answer)
        FX_FUZZ_CHECK(c.status == ResponseStatus::complete && c.length == bytes.size());

    // The verdict is reached once, at one prefix, and never changes as more bytes arrive.
    std::size_t settled = bytes.size() + 1;
    // A frame of 25 bytes is tried with prefixes up to 33. Without a length the limit is 260 + 8 =
    // 268, past the longest frame a byte count can announce, which bounds the calls per input.
    const std::size_t last = std::min(bytes.size(), (c.length ? c.length : 5 + std::size_t{255}) + 8);
    for (std::size_t k = 0; k <= last; ++k) {
        const ExactCopy prefix(std::span<const std::uint8_t>(bytes).first(k));
        const ResponseCheck p = checkResponse(request, prefix.span());
        if (p.status == ResponseStatus::incomplete) {
            // settled stays one past the size until the first verdict, so this fails if a prefix
            // is incomplete after a shorter one was already decided.
            FX_FUZZ_CHECK(settled > bytes.size());
            FX_FUZZ_CHECK(p.error == ResponseError::none && p.length == 0);
            continue;
        }
        if (settled > bytes.size())
            settled = k;
        FX_FUZZ_CHECK(fuzz::sameCheck(p, c));
    }
    // The verdict has to fall exactly on the frame's last byte: earlier would mean deciding
    // without the whole CRC, later would mean waiting for bytes that do not belong to the frame.
    if (c.status == ResponseStatus::complete || c.status == ResponseStatus::exception)
        FX_FUZZ_CHECK(settled == c.length);
    if (c.status == ResponseStatus::incomplete)
        FX_FUZZ_CHECK(settled > bytes.size());

    const bool good = GoodResponse::check(request, exact.span()).has_value();
    FX_FUZZ_CHECK(good == (c.status == ResponseStatus::complete));
    // Bytes after the frame are cut off first. The extra type is made of the raw unit and function
    // bytes of the input, low byte first: 0x11 and 0x02 give 0x0211.
    if (good)
        checkDecoding(request, exact.span().first(c.length), static_cast<std::uint16_t>(data[1] | data[2] << 8));
    return 0;
}
