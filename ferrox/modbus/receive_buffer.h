#pragma once
// Collects the pieces of RTU responses as a serial line delivers them and tells, for the request
// being answered, whether the response at its front is complete, an exception, failed or not yet
// whole. Bytes after a finished response stay for the next one.
//
//   buffer.append(piece);                       // what ModbusPort::receive gave
//   const ResponseCheck c = buffer.check(request);
//   if (c.status == ResponseStatus::complete)   // then, once: buffer.response(request), and
//                                               // response->value(tag address, type) per tag
//   if (c.status != ResponseStatus::incomplete) buffer.release(c);
//
// RTU frames carry no transaction number: a late answer to an earlier request with the same unit,
// function and quantity would pass for this one, so the caller clears the buffer when it gives up
// waiting and lets the line fall silent before it asks again.

#include "ferrox/modbus/response.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ferrox::modbus {

class ReceiveBuffer {
public:
    // The longest response (byte count 255) twice over.
    static constexpr std::size_t capacity = 2 * (3 + 255 + 2);

    // Keeps as much of `piece` as fits and returns how many bytes that was.
    std::size_t append(std::span<const std::uint8_t> piece) noexcept;

    ResponseCheck check(const ReadRequest& request) const noexcept;

    // The complete good response at the front, checked once for all its tags.
    std::optional<GoodResponse> response(const ReadRequest& request) const noexcept;

    // The object at `address` from the complete response at the front, as the tag's data type.
    std::optional<ValueRecord> value(const ReadRequest& request, std::uint16_t address,
                                     std::uint16_t dataType) const noexcept;

    // Drops a finished response (complete or exception) from the front; a failed check drops
    // everything, since nothing marks where the broken frame ends. Incomplete keeps all.
    void release(const ResponseCheck& check) noexcept;

    void consume(std::size_t count) noexcept;
    void clear() noexcept { size_ = 0; }

    std::span<const std::uint8_t> bytes() const noexcept { return {data_.data(), size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    std::array<std::uint8_t, capacity> data_{};
    std::size_t size_ = 0;
};

} // namespace ferrox::modbus
