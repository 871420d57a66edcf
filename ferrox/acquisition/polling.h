#pragma once
// The request, response and simulation work of the acquisition threads, over a view of the
// record table that the caller provides for each pass, with each tag's leaf resolved once per
// configuration change. One Polling object serves one request thread and one response thread.
//
// The request side groups each polled node's children into runs and sends one read per run,
// one transaction at a time per port (PortSchedule, kept per port object, so that nodes sharing
// a line share its schedule); the response side collects the replies of every port as the line
// delivers them and stores each tag's value or a bad quality.

#include "ferrox/modbus/read_runs.h"
#include "ferrox/modbus/transaction.h"
#include "ferrox/transport/reopen_backoff.h"
#include "fxl/os/win32/condition_variable.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace fxl::opc::address_space {
class AddressSpace;
}

namespace ferrox::modbus {

class ModbusPort;
class TcpPolling;
struct TcpCounters;
using fxl::opc::address_space::AddressSpace;

struct PolledChild {
    std::wstring itemId;
    std::int32_t objectType = 0;
    std::int32_t address = 0;
    ValueFormat format;
    // Its leaf as resolved when the view was made (resolveLeaf); null: looked up by itemId.
    std::shared_ptr<const TagLeaf> leaf = nullptr;
};

// What the read runs and the transaction take of a child: its objects (the registers of its
// value) and its format.
RunChild runChildOf(const PolledChild& child);
RunTag runTagOf(const PolledChild& child);

struct PolledNode {
    std::weak_ptr<ModbusPort> port;
    std::int32_t slave = 0; // its low 8 bits are the unit
    std::vector<PolledChild> children;
    // Counts what the node's transactions saw and sets it aside when it stops answering; may
    // be null.
    std::shared_ptr<NodeDiagnostics> diagnostics = nullptr;
};

// The polled nodes (records holding a port) with their children, in table order, as one
// consistent view; the same view for as long as the configuration stays as it is.
using PolledView = std::shared_ptr<const std::vector<PolledNode>>;
using PolledNodes = std::function<PolledView()>;
// Resolves the leaf of every child of `nodes` (resolveLeaf).
void resolveLeaves(std::vector<PolledNode>& nodes, const AddressSpace& space);
// The item ids of the tags of every simulating node, in table order.
using SimulatedTags = std::function<std::vector<std::wstring>()>;

struct PollingTiming {
    std::chrono::milliseconds afterRequest{20};
    std::chrono::milliseconds afterPass{100};
};

struct PollingCounters {
    std::uint64_t passes = 0;
    std::uint64_t requests = 0;
    std::uint64_t requestBytes = 0;
    std::uint64_t replyBytes = 0; // of good and exception replies
    std::uint64_t good = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t badFrames = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t writeFailures = 0; // requests a port did not take; the port is then reopened
    std::uint64_t reopens = 0;       // ports opened again after a failure
    std::uint64_t lateBytes = 0;     // thrown away before a request: late replies and strays
};

class Polling {
public:
    explicit Polling(PollingTiming timing = {});
    ~Polling();
    Polling(const Polling&) = delete;
    Polling& operator=(const Polling&) = delete;

    // Thread bodies: passes until `stop` is requested. `nodes` gives each request pass its view;
    // values go into the leaves of `space`.
    void runRequests(std::stop_token stop, const PolledNodes& nodes, AddressSpace& space);
    void runResponses(std::stop_token stop, AddressSpace& space);

    // One request pass, without the pause after it.
    void requestPass(std::stop_token stop, const std::vector<PolledNode>& nodes, AddressSpace& space);

    PollingCounters counters() const;
    // Of the Modbus TCP nodes, which poll on threads of their own (tcp_polling.h).
    TcpCounters tcpCounters() const;

    // Writes to the device at `port` as the next transaction on its line (or TCP connection) and
    // waits for the device's answer, no longer than the transaction's time-out. A port that is
    // not open now (it failed and is being opened again) or whose node is gone takes nothing.
    WriteResult write(const std::shared_ptr<ModbusPort>& port, const WriteRequest& request);

    // The node holding `port` is gone: the port is closed as soon as no transaction uses it (at
    // once when none does), and no request goes out on it any more.
    void releasePort(const std::shared_ptr<ModbusPort>& port);

private:
    struct Entry {
        std::weak_ptr<ModbusPort> port;
        std::shared_ptr<PortSchedule> schedule;
        transport::ReopenBackoff backoff;
    };
    struct Active {
        std::shared_ptr<ModbusPort> port;
        std::shared_ptr<PortSchedule> schedule;
    };

    std::shared_ptr<PortSchedule> scheduleFor(const std::shared_ptr<ModbusPort>& port);
    std::vector<Active> activeSchedules();
    void pruneSchedules();
    // When a thread stops: ports released while in use are closed.
    void closeReleased();
    void apply(const PortSchedule::Finished& finished, AddressSpace& space);
    void finishWrite(const PortSchedule::Finished& finished);
    // Until the transaction outstanding on the port has ended; false when it still runs at `limit`.
    bool awaitRead(ModbusPort& port, PortSchedule& schedule, std::chrono::steady_clock::time_point limit);
    void pollNode(const PolledNode& node, std::stop_token stop, AddressSpace& space);
    // Takes the reply outstanding on the port as soon as it is whole, looking from when it can be
    // until a little later; after that the response side takes it or its time-out ends it.
    void takeReply(ModbusPort& port, PortSchedule& schedule, std::stop_token stop, AddressSpace& space);
    // A port that took no request: closed, to be opened again once its back-off allows.
    void portFailed(const std::shared_ptr<ModbusPort>& port, const std::shared_ptr<NodeDiagnostics>& node);
    // Opens a failed port again when its back-off allows; true when it is open now.
    bool reopen(const std::shared_ptr<ModbusPort>& port, const PortSchedule& schedule,
                const std::shared_ptr<NodeDiagnostics>& node);

    const PollingTiming timing_;
    const std::unique_ptr<TcpPolling> tcp_;

    fxl::os::win32::SrwLock mutex_; // schedules_, work_
    std::unordered_map<const ModbusPort*, Entry> schedules_;
    fxl::os::win32::ConditionVariable work_;
    std::uint64_t begun_ = 0;

    // The response side's address space while it runs, for a writer that ends a read itself.
    std::atomic<AddressSpace*> space_{nullptr};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> requestBytes_{0};
    std::atomic<std::uint64_t> replyBytes_{0};
    std::atomic<std::uint64_t> good_{0};
    std::atomic<std::uint64_t> exceptions_{0};
    std::atomic<std::uint64_t> badFrames_{0};
    std::atomic<std::uint64_t> timeouts_{0};
    std::atomic<std::uint64_t> writeFailures_{0};
    std::atomic<std::uint64_t> reopens_{0};
    std::atomic<std::uint64_t> lateBytes_{0};
};

// Body of the simulation thread: every pass stores a random value into each simulated tag
// (setTagValue with the simulate flag), then pauses; a stop is honoured between two tags.
void runSimulation(std::stop_token stop, const SimulatedTags& tags, AddressSpace& space,
                   std::chrono::milliseconds afterPass = std::chrono::milliseconds{100});

// Waits `duration`, or less when `stop` is requested; false then. Sleeps at the system's finest
// grain, not in whole milliseconds.
bool pause(std::stop_token stop, std::chrono::steady_clock::duration duration);

} // namespace ferrox::modbus
