/*
 * Checks a TCP client connection against real sockets on the loopback address: connecting,
 * sending, receiving, and how each wait ends. A receive gives the number of bytes, 0 when the
 * deadline passes or a stop is requested, and -1 when the connection is closed or was never open.
 * Each test makes its own listener first and connects to the port that the system gave it.
 */
#include <winsock2.h>

#include "ferrox/transport/tcp_connection.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ferrox::transport::TcpConnection;
using namespace std::chrono_literals;
using Clock = TcpConnection::Clock;

// A socket on 127.0.0.1 at a port the system chooses; listening when `backlog` is given.
struct Listener {
    // A negative backlog leaves the socket bound but not listening, which reserves a port that
    // refuses connections. The port is 0 in the bind, so the system picks one and getsockname
    // reads it back.
    explicit Listener(int backlog)
    {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket, reinterpret_cast<sockaddr*>(&at), sizeof at);
        int size = sizeof at;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
        if (backlog >= 0)
            ::listen(socket, backlog);
    }
    // The socket is closed before WSACleanup, which balances the WSAStartup of the constructor.
    ~Listener()
    {
        ::closesocket(socket);
        ::WSACleanup();
    }
    // Blocks until a connection is there, so call it after a connect has succeeded.
    SOCKET accept() const { return ::accept(socket, nullptr, nullptr); }

    SOCKET socket = INVALID_SOCKET;
    std::uint16_t port = 0;
};

constexpr std::uint32_t loopback = 0x7F000001;

TEST(TcpConnection, sendsReceivesAndSeesThePeerClose)
{
    Listener listener(4);
    TcpConnection c;
    ASSERT_EQ(c.connect(loopback, listener.port, {}), TcpConnection::Status::ok);
    EXPECT_TRUE(c.isOpen());
    const SOCKET peer = listener.accept();
    ASSERT_NE(peer, INVALID_SOCKET);

    const std::array<std::uint8_t, 3> request{1, 2, 3};
    ASSERT_EQ(c.send(request, Clock::now() + 1s, {}), TcpConnection::Status::ok);
    std::array<char, 8> got{};
    EXPECT_EQ(::recv(peer, got.data(), static_cast<int>(got.size()), 0), 3);

    // Nothing comes: the wait ends at its deadline.
    std::array<std::uint8_t, 16> in{};
    const auto began = Clock::now();
    // 0 and not -1: a quiet peer is still connected, and the next receive on the same connection
    // works.
    EXPECT_EQ(c.receive(in, Clock::now() + 100ms, {}), 0);
    // A little under the 100 ms, since timers may fire slightly early.
    EXPECT_GE(Clock::now() - began, 90ms);

    ::send(peer, "\x07\x08", 2, 0);
    EXPECT_EQ(c.receive(in, Clock::now() + 1s, {}), 2);
    EXPECT_EQ(in[0], 7);

    ::closesocket(peer);
    EXPECT_EQ(c.receive(in, Clock::now() + 1s, {}), -1);
    c.close();
    EXPECT_FALSE(c.isOpen());
    // Closing a second time must do no harm.
    c.close();
}

TEST(TcpConnection, aPortWithoutListenerIsRefusedAtOnce)
{
    Listener bound(-1);
    TcpConnection c;
    const auto began = Clock::now();
    EXPECT_EQ(c.connect(loopback, bound.port, {}), TcpConnection::Status::failed);
    EXPECT_LT(Clock::now() - began, 1s);
    EXPECT_FALSE(c.isOpen());
    std::array<std::uint8_t, 4> in{};
    // After the failed connect both directions report failure and do not wait for data that cannot
    // come.
    EXPECT_EQ(c.receive(in, Clock::now() + 10ms, {}), -1);
    EXPECT_EQ(c.send(in, Clock::now() + 10ms, {}), TcpConnection::Status::failed);
}

TEST(TcpConnection, aWaitEndsSoonAfterAStop)
{
    Listener listener(4);
    TcpConnection c;
    ASSERT_EQ(c.connect(loopback, listener.port, {}), TcpConnection::Status::ok);
    // Declared before the thread that uses it, so it is destroyed only after that thread has been
    // joined.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    std::array<std::uint8_t, 4> in{};
    const auto began = Clock::now();
    // The deadline is 10 s away, so a return within 1 s can only be due to the stop.
    EXPECT_EQ(c.receive(in, Clock::now() + 10s, stop.get_token()), 0);
    EXPECT_LT(Clock::now() - began, 1s);
}

TEST(TcpConnection, aConnectThatIsNotAnsweredEndsAtItsTimeOut)
{
    // A listener whose queue is full drops further connection requests unanswered.
    Listener listener(0);
    // Keeps the accepted connections open. If they were closed, the listener's queue might not
    // stay full.
    std::vector<std::unique_ptr<TcpConnection>> queued;
    TcpConnection::Status status = TcpConnection::Status::ok;
    Clock::duration took{};
    // Even a backlog of 0 may let some connections through, so the loop connects until one attempt
    // is not answered, at most 8 times.
    for (int i = 0; i < 8 && status == TcpConnection::Status::ok; ++i) {
        auto c = std::make_unique<TcpConnection>();
        const auto began = Clock::now();
        status = c->connect(loopback, listener.port, {}, 300ms);
        took = Clock::now() - began;
        queued.push_back(std::move(c));
    }
    ASSERT_EQ(status, TcpConnection::Status::timeout);
    // took belongs to the last attempt, the one that timed out after its 300 ms.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
}

} // namespace
