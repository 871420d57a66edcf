#pragma once
// Writes to a device: function 5 (one coil), 6 (one register) and 16 (several registers in one
// request), and the checks of their replies. A device confirms a write by echoing its address
// and value (5, 6) or its address and quantity (16); every field of the echo must match.

#include "ferrox/modbus/mbap.h"
#include "ferrox/modbus/response.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrox::modbus {

enum WriteFunction : std::uint8_t {
    functionWriteCoil = 5,
    functionWriteRegister = 6,
    functionWriteRegisters = 16,
};

inline constexpr std::uint16_t coilOn = 0xFF00;
inline constexpr std::uint16_t coilOff = 0x0000;
// The most registers one function 16 request carries.
inline constexpr std::size_t maxWriteRegisters = 123;
// Every write reply is a unit, a function code, 4 bytes and the CRC.
inline constexpr std::size_t writeReplyLength = 8;

struct WriteRequest {
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t start = 0;
    // Function 5: one value, coilOn or coilOff; 6: one register; 16: 1 to 123 registers.
    std::vector<std::uint16_t> values;
};

// The request that writes `registers` (2 bytes each, as on the wire) from `start` on: 6 for one
// register, 16 for more.
WriteRequest registerWrite(std::uint8_t unit, std::uint16_t start, std::span<const std::uint8_t> registers);
WriteRequest coilWrite(std::uint8_t unit, std::uint16_t address, bool on);

// The PDU; empty for a request that cannot go out (another function, a wrong count of values).
std::vector<std::uint8_t> writePdu(const WriteRequest& request);

// The RTU reply at the front of `bytes`: complete when it is the echo, exception with its code,
// failed when it is neither (another unit is wrongUnit; a wrong field wrongFunction or byteCount).
ResponseCheck checkWriteReply(const WriteRequest& request, std::span<const std::uint8_t> bytes) noexcept;
// The same check of a PDU alone (function code on), as a Modbus TCP reply carries it: true for
// the echo.
bool isWriteEcho(const WriteRequest& request, std::span<const std::uint8_t> pdu) noexcept;
// The MBAP reply to a write, as checkMbapReply for a read.
MbapCheck checkMbapWriteReply(const WriteRequest& request, std::uint16_t transactionId,
                              std::span<const std::uint8_t> bytes) noexcept;

} // namespace ferrox::modbus
