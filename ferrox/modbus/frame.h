#pragma once
// Request frames of a read-only Modbus master: the read PDU and its RTU and TCP envelopes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrox::modbus {

// Protocol kind of a node's port, as stored in its record.
enum Protocol : std::int32_t {
    protocolNone = 0,
    protocolRtu = 1,
    protocolTcp = 2,
};

// The four read functions; equal to a tag's object type.
enum FunctionCode : std::uint8_t {
    functionReadCoils = 1,
    functionReadDiscreteInputs = 2,
    functionReadHoldingRegisters = 3,
    functionReadInputRegisters = 4,
};

inline constexpr std::uint8_t exceptionFlag = 0x80;

inline constexpr std::size_t readPduLength = 5;
inline constexpr std::size_t rtuOverhead = 3; // unit identifier, CRC
inline constexpr std::size_t tcpOverhead = 7; // MBAP header with unit identifier
// Frame lengths in this layer fit in 8 bits.
inline constexpr std::size_t maxFrameLength = 255;

// Function code, starting address and quantity, high bytes first.
std::array<std::uint8_t, readPduLength> readPdu(std::uint8_t function, std::uint16_t start,
                                                std::uint16_t quantity) noexcept;

// Writes the ADU of `protocol` around `pdu` into `out` and returns its length: PDU + 3 for RTU,
// PDU + 7 for TCP. Another protocol, a frame longer than 255 bytes or an `out` too small for it
// gives 0 and leaves `out` untouched.
std::size_t buildFrame(std::int32_t protocol, std::uint16_t transactionId, std::span<std::uint8_t> out,
                       std::uint8_t unit, std::span<const std::uint8_t> pdu) noexcept;

} // namespace ferrox::modbus
