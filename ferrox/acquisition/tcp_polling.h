#pragma once
// Polling of Modbus TCP nodes. Nodes with the same IP address and TCP port share one port object
// and so one connection, each with its own unit id. Every connection has a thread of its own, so
// that connecting or waiting for a device never holds up the window, OPC calls or other devices:
// each pass it connects when it is not connected (again after a failure no sooner than
// ReopenBackoff allows), then sends the read runs of its nodes one transaction at a time and
// checks every reply's MBAP header. A reply of another transaction is dropped; a connection that
// is closed, reset, silent for a request's time-out or sends what cannot be read is closed, and
// every tag read through it gets 0x18 with its value kept.
//
// The request thread hands over the nodes each pass (update), stops a deleted node's
// connection (release) and, when it stops, stops and joins them all (stop).

#include "ferrox/acquisition/polling.h"
#include "ferrox/transport/tcp_connection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ferrox::modbus {

// How long a request waits for its reply.
inline constexpr std::chrono::milliseconds tcpResponseTimeout{1000};

struct TcpTiming {
    std::chrono::milliseconds afterPass{100};
    std::chrono::steady_clock::duration responseTimeout = tcpResponseTimeout;
    std::chrono::steady_clock::duration connectTimeout = transport::TcpConnection::connectTimeout;
};

struct TcpCounters {
    std::uint64_t passes = 0; // that reached every node
    std::uint64_t requests = 0;
    std::uint64_t good = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t mismatches = 0; // replies of the transaction that did not answer it
    std::uint64_t lateReplies = 0;
    std::uint64_t connects = 0;
    std::uint64_t connectFailures = 0;
    std::uint64_t lostConnections = 0;
    std::chrono::nanoseconds passTime{}; // the passes counted, from the first request to the last reply
};

class TcpPolling {
public:
    explicit TcpPolling(TcpTiming timing = {});
    // Stops every connection's thread and waits for it.
    ~TcpPolling();
    TcpPolling(const TcpPolling&) = delete;
    TcpPolling& operator=(const TcpPolling&) = delete;

    // The Modbus TCP nodes among `nodes`, for the passes to come; a connection that has nodes
    // for the first time starts its thread. Threads of released connections are joined here.
    void update(const std::vector<PolledNode>& nodes, AddressSpace& space);
    // Hands the write to the port's connection, which sends it before its next read; see
    // Polling::write.
    WriteResult write(const std::shared_ptr<ModbusPort>& port, const WriteRequest& request);
    // The port's nodes are gone: its thread ends and closes the connection.
    void release(const std::shared_ptr<ModbusPort>& port);
    void stop();

    TcpCounters counters() const;

private:
    class Link;

    const TcpTiming timing_;
    mutable std::mutex mutex_; // links_, retired_
    std::unordered_map<const ModbusPort*, std::shared_ptr<Link>> links_;
    std::vector<std::shared_ptr<Link>> retired_;
};

} // namespace ferrox::modbus
