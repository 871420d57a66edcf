#pragma once
// One TCP connection to a Modbus TCP device or gateway. Every wait is bounded and looks at the
// caller's stop token between short slices, so that a thread that uses it stops promptly.
// Winsock is started with the first connection object and cleaned up once the last one and the
// program's own hold on it are gone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>

namespace ferrox::transport {

class TcpConnection {
public:
    using Clock = std::chrono::steady_clock;
    // How long a connect may take before the device counts as away.
    static constexpr std::chrono::milliseconds connectTimeout{2000};

    enum class Status {
        ok,
        failed,  // refused, reset, unreachable, or Winsock could not start
        timeout, // no answer within the time-out
        stopped, // the stop token was set first
    };

    TcpConnection();
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects to `ipv4` (host byte order) at `port`, closing an open connection first.
    Status connect(std::uint32_t ipv4, std::uint16_t port, std::stop_token stop,
                   Clock::duration timeout = connectTimeout);
    bool isOpen() const noexcept;
    // All of `bytes` by `deadline`.
    Status send(std::span<const std::uint8_t> bytes, Clock::time_point deadline, std::stop_token stop);
    // What has arrived, waiting until `deadline` for the first byte: the count; 0 when nothing
    // came in time or `stop` was set; -1 when the peer closed or reset the connection.
    std::ptrdiff_t receive(std::span<std::uint8_t> into, Clock::time_point deadline, std::stop_token stop);
    // Safe when closed.
    void close() noexcept;

private:
    // Until the socket's event is set, the deadline passes or `stop` is set; true for the event.
    bool waitEvent(Clock::time_point deadline, std::stop_token stop) const;

    std::shared_ptr<const void> winsock_;
    std::uintptr_t socket_;
    void* event_ = nullptr; // set when the socket can be read or written, or was closed
};

} // namespace ferrox::transport
