#pragma once
// The configuration model: the record table of nodes and tags, the server kind, the
// acquisition threads, and the operations that add and delete nodes and tags.
//
// Records are immutable once appended and are shared, so a walker keeps what it took even when
// the record is removed meanwhile. The table has a reader-writer lock: every change holds it
// exclusively for the change alone, every walk shares it for one scan. A whole pass can work on
// one state of the table through view(). Editing operations are serialised among themselves.

#include "ferrox/config/tag_tree.h"
#include "ferrox/config/tag_writer.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/server_kind.h"
#include "fxl/os/win32/srw_lock.h"

#include <windows.h>
#include <oaidl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ferrox::modbus {
class Polling;
struct NodeDiagnostics;
struct SetAsideRule;
}

namespace ferrox::config {

class CServerTree;
using RecordPtr = std::shared_ptr<const tagTree>;
using PortPtr = std::shared_ptr<modbus::ModbusPort>;

// A thread body runs until its stop token is set, honouring it between two units of work.
using ThreadBody = std::function<void(std::stop_token, CServerTree&)>;
struct ThreadBodies {
    ThreadBody request;
    ThreadBody response;
    ThreadBody simulation;
    // Closes the port of a deleted node once the threads no longer use it; empty: at once.
    std::function<void(const PortPtr&)> releasePort = nullptr;
    // Writes to a device through the polling of its line (Polling::write); empty: no writes.
    DeviceSend write = nullptr;
};
// The program's request, response and simulation threads; the first two share `polling`
// (a new one unless given).
ThreadBodies acquisitionThreads();
ThreadBodies acquisitionThreads(std::shared_ptr<modbus::Polling> polling);

// Opens a serial port for a new Modbus RTU node and configures it at `speed`; null when either
// step fails (the port is then closed again).
PortPtr openSerialPort(const std::wstring& portName, std::int32_t speed);
// The port of a new Modbus RTU node at `speed`. When the system refuses to open or configure it
// now, the port comes closed with its name and speed kept, and `openError` holds the system's
// reason (else 0). Null for a port that cannot be had at all.
using PortOpener = std::function<PortPtr(const std::wstring& portName, std::int32_t speed, std::uint32_t& openError)>;
PortPtr openNodePort(const std::wstring& portName, std::int32_t speed, std::uint32_t& openError);
// Why a node's port cannot be opened now: names the port and gives the system's reason.
std::wstring portUnavailableText(std::wstring_view portName, std::uint32_t openError);

// What an addition or change of a Modbus RTU node does when its port cannot be opened now.
enum class UnopenedPort {
    refuse, // fails with -7
    keep,   // the node holds the closed port, its tags get bad quality, and the polling reopens it
};

// Waits `duration` or until `stop` is set; true when the whole pause passed.
bool pauseFor(std::stop_token stop, std::chrono::milliseconds duration);

// One state of the record table, in table order.
class TableView {
public:
    TableView() = default;
    explicit TableView(std::vector<RecordPtr> records, std::uint64_t version = 0)
        : records_(std::move(records)), version_(version)
    {
    }

    std::span<const RecordPtr> records() const& noexcept { return records_; }
    std::span<const RecordPtr> records() && = delete; // would outlive the view
    std::size_t size() const noexcept { return records_.size(); }
    // Of the table's state: another state of the table has another version.
    std::uint64_t version() const noexcept { return version_; }
    // Every record whose parentId is `parentId` (nodes and tags), in table order; `out` is
    // emptied first.
    void collectChildren(std::wstring_view parentId, std::vector<RecordPtr>& out) const;
    // The itemIds of the tag records whose parentId is `parentId`; `out` is emptied first.
    void collectChildTagIds(std::wstring_view parentId, std::vector<std::wstring>& out) const;

private:
    std::vector<RecordPtr> records_;
    std::uint64_t version_ = 0;
};

class CServerTree {
public:
    using AddressSpace = fxl::opc::address_space::AddressSpace;

    // Without a server kind every addition fails with -1 and no simulation starts. No thread
    // runs until it is started.
    explicit CServerTree(std::unique_ptr<fxl::opc::ServerKind> serverKind,
                         AddressSpace& space = AddressSpace::getInstance(),
                         ThreadBodies bodies = acquisitionThreads(), PortOpener openPort = openNodePort);
    // Stops the threads, then closes every port the records hold.
    ~CServerTree();
    CServerTree(const CServerTree&) = delete;
    CServerTree& operator=(const CServerTree&) = delete;

    fxl::opc::ServerKind* serverKind() const noexcept { return serverKind_.get(); }
    bool hasServerKind() const noexcept { return serverKind_ != nullptr; }
    AddressSpace& addressSpace() const noexcept { return space_; }

    // --- record table -----------------------------------------------------------------------
    void appendRecord(std::wstring parentId, std::wstring itemId, PortPtr port, std::int32_t protocol,
                      std::int32_t objectType, std::int32_t slave, std::int32_t address, bool isTag,
                      bool simulate, bool writable, TagFormat format = {},
                      std::shared_ptr<modbus::NodeDiagnostics> diagnostics = nullptr);
    // Later records move up one place; nothing for an index past the end.
    void removeRecord(std::size_t index);
    std::size_t recordCount() const;
    // A copy of the record at `index`; null past the end.
    RecordPtr record(std::size_t index) const;
    // The whole table as it is now.
    TableView view() const;
    // Counts the table's changes (records added, replaced, removed); see TableView::version.
    std::uint64_t version() const;

    // The protocol of the first record with this itemId; 0 when there is none.
    std::int32_t getProtocol(std::wstring_view itemId) const;
    std::wstring getProtocolText(std::wstring_view itemId) const;
    // See TableView; each is one consistent scan of the table.
    void collectChildTagIds(std::wstring_view parentId, std::vector<std::wstring>& out) const;
    void collectChildren(std::wstring_view parentId, std::vector<tagTree>& out) const;

    // --- editing ----------------------------------------------------------------------------
    // Each gives 0 or a negative result code and changes nothing when it fails. parentId is
    // empty at top level; itemId is parentId, ".", then a name, which must not be empty or hold
    // ".", a double quote, CR or LF (-5).
    int addEmptyNode(std::wstring_view parentId, std::wstring_view itemId, bool simulate);
    // Nodes on one port share its open port object: a node whose port another node holds joins
    // it at the same speed and is refused (-7) at another. Otherwise the port is opened and
    // configured (-7 when either fails). The port is closed when its last node goes.
    // A port that cannot be opened now is refused or kept (see UnopenedPort); its system error
    // goes to `openError` (0 when the port opened or another node holds it).
    int addRtuNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& portName,
                   std::int32_t speed, std::int32_t slave, bool simulate,
                   UnopenedPort unopened = UnopenedPort::refuse, std::uint32_t* openError = nullptr);
    int addRtuNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& portName,
                   std::int32_t speed, std::int32_t slave, bool simulate, const modbus::SetAsideRule& rule,
                   UnopenedPort unopened = UnopenedPort::refuse, std::uint32_t* openError = nullptr);
    // Nodes at the same IPv4 address and TCP port share one port object, and so one connection,
    // each with its own unit (the low 8 bits of slave). An address that is not IPv4 or a port
    // outside 1..65535 is refused with -7 (tcpAddressProblem tells why). Nothing is connected
    // here: the polling connects.
    int addTcpNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& ipAddress,
                   std::int32_t tcpPort, std::int32_t slave, bool simulate);
    int addTcpNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& ipAddress,
                   std::int32_t tcpPort, std::int32_t slave, bool simulate, const modbus::SetAsideRule& rule);
    // The statistics of the node `itemId` (a Modbus node's); null for any other item.
    std::shared_ptr<modbus::NodeDiagnostics> nodeDiagnostics(std::wstring_view itemId) const;
    // The port object of the node `itemId`; null for any other item.
    PortPtr portOf(std::wstring_view itemId) const;
    // quality 0 stands for 64 (uncertain); lifetime in seconds, 0 never stale. A format that is
    // not plain allows the data types of the encodings too, and is refused with -7 when
    // tagFormatProblem names a problem. Engineering units and a scaling's EU range become
    // properties of the leaf.
    int addTag(std::wstring_view parentId, std::wstring_view itemId, std::uint16_t dataType, const VARIANT& initialValue,
               std::uint16_t quality, std::int32_t objectType, std::int32_t address, std::uint32_t lifetime,
               const TagFormat& format = {});
    // A running node's settings, taken by the polling at its next pass: the node keeps its name,
    // protocol and tags. A port or speed is checked as for an addition, leaving out the node
    // itself; the port it leaves is closed when no other node holds it. -4 for an id that is no
    // node, -7 for another protocol or a refused port or address.
    // A set-aside `rule` other than the node's gives it new counters under that rule.
    int editRtuNode(std::wstring_view itemId, const std::wstring& portName, std::int32_t speed, std::int32_t slave,
                    bool simulate, UnopenedPort unopened = UnopenedPort::refuse, std::uint32_t* openError = nullptr,
                    const modbus::SetAsideRule* rule = nullptr);
    int editTcpNode(std::wstring_view itemId, const std::wstring& ipAddress, std::int32_t tcpPort,
                    std::int32_t slave, bool simulate, const modbus::SetAsideRule* rule = nullptr);
    int editEmptyNode(std::wstring_view itemId, bool simulate);
    // The record of the node with this id; null when it is no node.
    RecordPtr nodeRecord(std::wstring_view itemId) const;
    // The tags below the node, at every depth.
    std::size_t tagCountBelow(std::wstring_view itemId) const;
    // A node goes with every node and tag below it, and the ports that no remaining node holds
    // are closed; a tag goes alone. Nothing for the empty id or an unknown one. Always true.
    bool deleteItem(std::wstring_view itemId);
    // The port that nodes of the table hold under this name (letter case aside); null if none.
    PortPtr nodePort(std::wstring_view portName) const;
    // The same, leaving out the node record `except`.
    PortPtr nodePort(std::wstring_view portName, const tagTree* except) const;
    // The port object that Modbus TCP nodes hold for this address and TCP port; null if none.
    PortPtr tcpNodePort(std::wstring_view ipAddress, std::int32_t tcpPort, const tagTree* except = nullptr) const;
    // Whether `port` was kept for a node while the system refused it, and has not opened since.
    bool isKeptClosed(const modbus::ModbusPort* port) const;
    // Where a write to the tag goes now: its node's port and unit, its object, address and
    // format; empty when no tag marked to write to its device has this id.
    std::optional<DeviceTarget> deviceTarget(std::wstring_view itemId) const;
    // The names of the nodes' ports that are not open now (they failed and are tried again),
    // each once, in table order.
    std::vector<std::wstring> lostPorts() const;

    // --- threads ----------------------------------------------------------------------------
    // A thread body must not call these. Each start does nothing while its thread runs.
    void startResponseThread();
    void startRequestThread();
    // Without a server kind nothing. With `force`, or while a simulation thread runs: stops it.
    // Otherwise starts it.
    void toggleSimulation(bool force);
    // Stops the simulation until the matching resume; pauses nest (a series, an added tag and a
    // load may overlap). The last resume starts it again when it ran as the first pause began,
    // when a simulating node was added meanwhile (which starts it at once as well), or when a
    // resume asked for it with `start`.
    void pauseSimulation();
    void resumeSimulation(bool start = false);
    bool isSimulationRunning() const;
    bool isRequestRunning() const;
    bool isResponseRunning() const;
    // Stops the request, simulation and response threads that run and waits for them.
    void stopThreads();

private:
    // Gives the new node's port (none for an empty node) and whether it was made for it, or a
    // result code.
    using PortSource = std::function<int(PortPtr& port, bool& made)>;
    int addNode(std::wstring_view parentId, std::wstring_view itemId, std::int32_t protocol, std::int32_t slave,
                bool simulate, const PortSource& source, const modbus::SetAsideRule* rule = nullptr);
    // The port for a Modbus RTU node's settings, the node `except` left out (see addRtuNode).
    int rtuPort(const std::wstring& portName, std::int32_t speed, const tagTree* except, UnopenedPort unopened,
                std::uint32_t* openError, PortPtr& port, bool& made);
    int tcpPort(const std::wstring& ipAddress, std::int32_t tcpPort, const tagTree* except, PortPtr& port, bool& made);
    int editNode(std::wstring_view itemId, std::int32_t protocol, std::int32_t slave, bool simulate,
                 const modbus::SetAsideRule* rule,
                 const std::function<int(const tagTree& node, PortPtr& port, bool& made)>& source);
    // Whether a node other than `except` holds `port`.
    bool heldByOthersLocked(const modbus::ModbusPort* port, const tagTree* except) const;
    int checkAddition(std::wstring_view parentId, std::wstring_view itemId, const std::uint16_t* dataType,
                      const TagFormat& format = {}) const;
    void startSimulationIfStopped();
    void rebuildIndexLocked();
    void eraseLocked(std::size_t index);
    void startLocked(std::jthread& slot, const ThreadBody& body);

    std::unique_ptr<fxl::opc::ServerKind> serverKind_;
    AddressSpace& space_;
    const ThreadBodies bodies_;
    const PortOpener openPort_;

    const std::shared_ptr<WriteRoute> writeRoute_;
    mutable std::mutex editLock_; // one editing operation at a time
    // The ports of nodes added or changed while the system refused them (under editLock_).
    std::unordered_set<const modbus::ModbusPort*> keptClosed_;
    // Not std::shared_mutex: its lazily set up rwlock fails the first locks taken at once by
    // several threads with this toolchain, and those threads then go on without the lock.
    mutable fxl::os::win32::SrwLock tableLock_;
    std::vector<RecordPtr> records_;
    std::uint64_t version_ = 0; // under tableLock_
    // The first record of each itemId; keys view the records' own ids.
    std::unordered_map<std::wstring_view, const tagTree*> firstById_;

    mutable std::mutex threadLock_;
    std::jthread requestThread_;
    std::jthread simulationThread_;
    std::jthread responseThread_;
    int simulationPauses_ = 0;
    bool simulateAfterPause_ = false;
};

// A pause of the tree's simulation for the guard's lifetime (see CServerTree::pauseSimulation).
class SimulationPause {
public:
    explicit SimulationPause(CServerTree& tree, bool active = true) : tree_(active ? &tree : nullptr)
    {
        if (tree_)
            tree_->pauseSimulation();
    }
    ~SimulationPause()
    {
        if (tree_)
            tree_->resumeSimulation(start_);
    }
    SimulationPause(const SimulationPause&) = delete;
    SimulationPause& operator=(const SimulationPause&) = delete;
    // The simulation starts when the pause ends, whether it ran before or not.
    void startAfter() noexcept { start_ = true; }

private:
    CServerTree* tree_;
    bool start_ = false;
};

} // namespace ferrox::config
