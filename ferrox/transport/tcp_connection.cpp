/*
 * Keeps one non-blocking TCP socket and adds bounded, stoppable waits to it. connect() waits with
 * select, then ties the socket to an event; send() and receive() try the socket first and wait on
 * that event only when it would block. After a wake-up they try again, because the one event
 * stands for readable, writable and closed alike. The object has no lock, so its calls must not
 * overlap across threads.
 */
#include "ferrox/transport/tcp_connection.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

namespace ferrox::transport {
namespace {

// Waits look at their stop token this often.
constexpr std::chrono::milliseconds slice{5};

// Started on first use; the program's share goes at its end, the connections' with them.
std::shared_ptr<const void> winsockSession()
{
    // Runs once, even when threads race for it. A failed start is kept as a null pointer, which
    // connect() reports as failed.
    static const std::shared_ptr<const void> session = []() -> std::shared_ptr<const void> {
        WSADATA data{};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            return nullptr;
        static const int token = 0;
        // The token's address only makes the pointer non-null; the deleter does the work when the
        // last share goes.
        return std::shared_ptr<const void>(&token, [](const void*) { WSACleanup(); });
    }();
    return session;
}

SOCKET asSocket(std::uintptr_t s)
{
    return static_cast<SOCKET>(s);
}

enum class Ready { yes, no, failed };

// Whether the socket can be read (or written) within `wait`.
Ready waitFor(SOCKET s, bool write, std::chrono::microseconds wait)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    timeval tv{};
    tv.tv_sec = static_cast<long>(wait.count() / 1000000);
    tv.tv_usec = static_cast<long>(wait.count() % 1000000);
    const int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
    // Winsock reports a failed non-blocking connect in the error set, not as writable, so that set
    // is tested first.
    if (n == SOCKET_ERROR || FD_ISSET(s, &errors))
        return Ready::failed;
    return n > 0 ? Ready::yes : Ready::no;
}

// Waits in slices until the socket is ready, the deadline passes or a stop is requested.
template <class Clock>
Ready waitUntil(SOCKET s, bool write, typename Clock::time_point deadline, std::stop_token stop, bool& stopped)
{
    stopped = false;
    for (;;) {
        if (stop.stop_requested()) {
            stopped = true;
            return Ready::no;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // A deadline already past gives a negative remainder, raised to zero, so the socket is
        // still polled once before the loop ends.
        const auto wait = std::clamp<std::chrono::microseconds>(left, std::chrono::microseconds::zero(), slice);
        const Ready r = waitFor(s, write, wait);
        if (r != Ready::no || left <= std::chrono::microseconds::zero())
            return r;
    }
}

} // namespace

TcpConnection::TcpConnection() : winsock_(winsockSession()), socket_(INVALID_SOCKET) {}

TcpConnection::~TcpConnection()
{
    // The body runs before winsock_ is released, so the socket is closed while Winsock is still
    // started.
    close();
}

bool TcpConnection::isOpen() const noexcept
{
    return asSocket(socket_) != INVALID_SOCKET;
}

void TcpConnection::close() noexcept
{
    if (asSocket(socket_) != INVALID_SOCKET) {
        // The socket goes before the event it signals.
        closesocket(asSocket(socket_));
        socket_ = INVALID_SOCKET;
    }
    if (event_) {
        CloseHandle(static_cast<HANDLE>(event_));
        event_ = nullptr;
    }
}

bool TcpConnection::waitEvent(Clock::time_point deadline, std::stop_token stop) const
{
    for (;;) {
        if (stop.stop_requested())
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return false;
        // The remainder is cut to whole milliseconds, so 1 is added to avoid waiting short or
        // spinning: 0.4 ms left waits 1 ms, 3.2 ms waits 4, and 40 ms waits one slice of 5.
        const DWORD wait = static_cast<DWORD>(std::min<std::int64_t>(left.count() + 1, slice.count()));
        if (WaitForSingleObject(static_cast<HANDLE>(event_), wait) == WAIT_OBJECT_0)
            return true;
    }
}

TcpConnection::Status TcpConnection::connect(std::uint32_t ipv4, std::uint16_t port, std::stop_token stop,
                                             Clock::duration timeout)
{
    close();
    if (!winsock_)
        return Status::failed;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return Status::failed;
    const auto fail = [s](Status status) {
        closesocket(s);
        return status;
    };
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        return fail(Status::failed);
    // Requests are small and each waits for its answer: send them at once.
    const BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ipv4);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return fail(Status::failed);
        bool stopped = false;
        const Ready r = waitUntil<Clock>(s, true, Clock::now() + timeout, stop, stopped);
        if (stopped)
            return fail(Status::stopped);
        if (r == Ready::failed)
            return fail(Status::failed);
        if (r == Ready::no)
            return fail(Status::timeout);
        int error = 0;
        int size = sizeof error;
        // Writable alone does not prove success; the outcome of the connect is in SO_ERROR.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error != 0)
            return fail(Status::failed);
    }
    // Connected: waits for data on an event, which wakes as soon as data arrives (under Wine
    // much sooner than a select).
    // Auto-reset: a wait takes the signal, with no call to reset it.
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        return fail(Status::failed);
    if (WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        CloseHandle(event);
        return fail(Status::failed);
    }
    // Both members are set only here, so any earlier failure leaves the object closed.
    event_ = event;
    socket_ = s;
    return Status::ok;
}

TcpConnection::Status TcpConnection::send(std::span<const std::uint8_t> bytes, Clock::time_point deadline,
                                          std::stop_token stop)
{
    const SOCKET s = asSocket(socket_);
    if (s == INVALID_SOCKET)
        return Status::failed;
    while (!bytes.empty()) {
        const int n = ::send(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            return Status::failed;
        // FD_WRITE is signalled again once a blocked socket has room. If the wait fails, part of
        // the bytes may already be sent, leaving the stream inside a frame.
        if (!waitEvent(deadline, stop))
            return stop.stop_requested() ? Status::stopped : Status::timeout;
    }
    return Status::ok;
}

std::ptrdiff_t TcpConnection::receive(std::span<std::uint8_t> into, Clock::time_point deadline, std::stop_token stop)
{
    const SOCKET s = asSocket(socket_);
    if (s == INVALID_SOCKET)
        return -1;
    const int ask = static_cast<int>(std::min<std::size_t>(into.size(), 1u << 16));
    for (;;) {
        // Read before waiting: an earlier wait in send() may have used up the signal for data that
        // is already here, and such data is returned even after the deadline.
        const int n = ::recv(s, reinterpret_cast<char*>(into.data()), ask, 0);
        if (n > 0)
            return n;
        // A count of 0 is the peer's orderly close, turned into -1 because 0 means that nothing
        // came in time.
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
            return -1;
        if (!waitEvent(deadline, stop))
            return 0;
    }
}

} // namespace ferrox::transport
