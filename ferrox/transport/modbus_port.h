#pragma once
// A Modbus node's connection: a serial port carrying RTU frames, or the address (IP text and
// TCP port) of a Modbus TCP device, whose connection the TCP polling keeps (tcp_polling.h). The
// polling threads write requests and read responses through a serial port at the same time;
// every call is short and never waits for data.

#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/link_statistics.h"
#include "ferrox/transport/frame_log.h"

#include <atomic>
#include <memory>
#include "ferrox/modbus/response.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrox::modbus {

class ModbusPort {
public:
    static constexpr std::intptr_t invalidHandle = -1;
    // One ReadFile asks for this many bytes.
    static constexpr std::size_t receiveSize = 260;
    // openError() of a name that is no serial port of this system.
    static constexpr std::uint32_t notASerialPort = 0xFFFFFFFF;

    explicit ModbusPort(std::int32_t protocol) noexcept;
    ~ModbusPort();
    ModbusPort(const ModbusPort&) = delete;
    ModbusPort& operator=(const ModbusPort&) = delete;

    // Opens the serial port for exclusive, synchronous use and returns its handle, or -1.
    // Only serial ports are opened (COM1 to COM256 or a listed serial device; see
    // isSerialPortName), through the device namespace. An open port is closed first.
    std::intptr_t open(const std::wstring& portName);
    // 8 data bits, no parity, two stop bits at `baudRate`, binary, without flow control or
    // character handling whatever the port's last user set; pending bytes and errors dropped.
    // Reads return at once with what has arrived; writes may take as long as the request needs
    // at that speed. A port that cannot be set up is closed, keeping its name.
    bool configure(std::uint32_t baudRate);
    // Safe on a closed port and to call twice; empties both strings.
    void close() noexcept;
    // A port that stopped working (its writes fail): the handle is closed, the name and speed
    // stay, so that the node keeps them and reopen() can try again.
    void drop() noexcept;
    // Opens the kept name again and configures it at the kept speed; true when both worked.
    bool reopen();

    std::int32_t getProtocol() const noexcept { return protocol_; }
    std::wstring getPortName() const;
    std::wstring getIpAddress() const;
    void setIpAddress(const std::wstring& address);
    std::int32_t getTcpPort() const noexcept;
    void setTcpPort(std::int32_t port) noexcept;
    std::uint32_t getBaudRate() const noexcept;
    bool isOpen() const noexcept;
    // Why the last open() or configure() failed: the system's error code, notASerialPort, or 0
    // after one that worked.
    std::uint32_t openError() const noexcept;
    std::uint16_t getTransactionId() const noexcept { return transactionId_; }

    // The frame of this port's protocol around `pdu`; see modbus::buildFrame.
    std::size_t buildFrame(std::span<std::uint8_t> out, std::uint8_t unit,
                           std::span<const std::uint8_t> pdu) const noexcept;

    // Each sends one read request and returns the length of its frame once the port took all
    // of it; 0 on a TCP port, a closed port, or a failed or partial write.
    std::size_t readCoils(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept;
    std::size_t readDiscreteInputs(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept;
    std::size_t readHoldingRegisters(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept;
    std::size_t readInputRegisters(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept;
    // The same by function code (a tag's object type); 0 for a code that is not a read.
    std::size_t sendRead(std::uint8_t function, std::uint8_t unit, std::uint16_t start,
                         std::uint16_t quantity) noexcept;

    // Sends one request of any function (a write) the same way; 0 for an empty PDU.
    std::size_t sendPdu(std::uint8_t unit, std::span<const std::uint8_t> pdu) noexcept;

    // The value of the tag at `address` from a response to `request`; see modbus::decodeValue.
    static std::optional<ValueRecord> parseResponse(const ReadRequest& request, std::span<const std::uint8_t> frame,
                                                    std::uint16_t address, std::uint16_t dataType) noexcept
    {
        return decodeValue(request, frame, address, dataType);
    }

    // The bytes received so far, without waiting: their count, or -1 when the read fails or the
    // port is not an open serial port.
    std::ptrdiff_t receive(std::span<std::uint8_t> into) noexcept;

    // What the polling saw on this line or connection.
    LinkStatistics& statistics() noexcept { return statistics_; }
    const LinkStatistics& statistics() const noexcept { return statistics_; }
    // The frame log of this line or connection; null (the default) when none is kept.
    void setFrameLog(std::shared_ptr<FrameLog> log);
    std::shared_ptr<FrameLog> frameLog() const;

private:
    const std::int32_t protocol_;
    mutable std::mutex mutex_; // handle, strings and speed; held across each port call
    std::wstring portName_;
    std::uint32_t baudRate_ = 0;
    std::wstring ipAddress_;
    std::int32_t tcpPort_ = 502;
    void* handle_;
    std::uint32_t openError_ = 0;
    const std::uint16_t transactionId_ = 0;
    LinkStatistics statistics_;
    mutable std::mutex logMutex_;
    std::shared_ptr<FrameLog> frameLog_;
    std::atomic<bool> logging_{false};

    void closeLocked() noexcept;
};

// Names of the serial devices that are present now, in the order the system lists them; false
// only when the device list cannot be read.
bool enumerateComPorts(std::vector<std::wstring>& ports);

} // namespace ferrox::modbus
