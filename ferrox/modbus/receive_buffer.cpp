/*
 * Gathers received bytes in a fixed array and hands the filled part to the response checks. append
 * adds at the end, check judges what has gathered without changing it, and release acts on that
 * verdict, so the next response starts at index 0.
 */
#include "ferrox/modbus/receive_buffer.h"

#include <algorithm>

namespace ferrox::modbus {

std::size_t ReceiveBuffer::append(std::span<const std::uint8_t> piece) noexcept
{
    // size_ stays within capacity, so the subtraction cannot wrap. With 510 of the 520 bytes in
    // use, a piece of 20 gives n = 10.
    const std::size_t n = std::min(piece.size(), capacity - size_);
    std::copy_n(piece.begin(), n, data_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += n;
    return n;
}

ResponseCheck ReceiveBuffer::check(const ReadRequest& request) const noexcept
{
    return checkResponse(request, bytes());
}

std::optional<GoodResponse> ReceiveBuffer::response(const ReadRequest& request) const noexcept
{
    return GoodResponse::check(request, bytes());
}

std::optional<ValueRecord> ReceiveBuffer::value(const ReadRequest& request, std::uint16_t address,
                                                std::uint16_t dataType) const noexcept
{
    return decodeValue(request, bytes(), address, dataType);
}

void ReceiveBuffer::release(const ResponseCheck& check) noexcept
{
    switch (check.status) {
    case ResponseStatus::complete:
    case ResponseStatus::exception:
        consume(check.length);
        break;
    case ResponseStatus::failed:
        clear();
        break;
    case ResponseStatus::incomplete:
        break;
    }
}

void ReceiveBuffer::consume(std::size_t count) noexcept
{
    count = std::min(count, size_);
    // The copy runs towards the front, a direction std::copy allows for overlapping ranges.
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(count), data_.begin() + static_cast<std::ptrdiff_t>(size_),
              data_.begin());
    size_ -= count;
}

} // namespace ferrox::modbus
