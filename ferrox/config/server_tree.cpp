#include "ferrox/config/server_tree.h"

#include "ferrox/modbus/frame.h"
#include "ferrox/modbus/modbus_port.h"

#include <condition_variable>

namespace ferrox::config {
namespace {

using Exclusive = std::unique_lock<std::shared_mutex>;
using Shared = std::shared_lock<std::shared_mutex>;

} // namespace

PortPtr openSerialPort(const std::wstring& portName, std::int32_t speed)
{
    auto port = std::make_shared<modbus::ModbusPort>(modbus::protocolRtu);
    if (port->open(portName) == modbus::ModbusPort::invalidHandle)
        return nullptr;
    if (!port->configure(static_cast<std::uint32_t>(speed))) {
        port->close();
        return nullptr;
    }
    return port;
}

bool pauseFor(std::stop_token stop, std::chrono::milliseconds duration)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void TableView::collectChildren(std::wstring_view parentId, std::vector<RecordPtr>& out) const
{
    out.clear();
    for (const RecordPtr& r : records_)
        if (r->parentId == parentId)
            out.push_back(r);
}

void TableView::collectChildTagIds(std::wstring_view parentId, std::vector<std::wstring>& out) const
{
    out.clear();
    for (const RecordPtr& r : records_)
        if (r->isTag && r->parentId == parentId)
            out.push_back(r->itemId);
}

CServerTree::CServerTree(std::unique_ptr<fxl::opc::ServerKind> serverKind, AddressSpace& space,
                         ThreadBodies bodies, PortOpener openPort)
    : serverKind_(std::move(serverKind)), space_(space), bodies_(std::move(bodies)),
      openPort_(std::move(openPort))
{
}

CServerTree::~CServerTree()
{
    stopThreads();
    for (const RecordPtr& r : records_)
        if (r->port)
            r->port->close();
}

void CServerTree::appendRecord(std::wstring parentId, std::wstring itemId, PortPtr port, std::int32_t protocol,
                               std::int32_t objectType, std::int32_t slave, std::int32_t address, bool isTag,
                               bool simulate, bool writable)
{
    auto r = std::make_shared<tagTree>();
    r->itemId = std::move(itemId);
    r->parentId = std::move(parentId);
    r->isTag = isTag ? 1 : 0;
    r->simulate = simulate ? 1 : 0;
    r->writable = writable ? 1 : 0;
    r->protocol = protocol;
    r->objectType = objectType;
    r->slave = slave;
    r->address = address;
    r->port = std::move(port);

    Exclusive guard(tableLock_);
    records_.reserve(records_.size() + 1);
    firstById_.try_emplace(r->itemId, r.get());
    records_.push_back(std::move(r));
}

void CServerTree::eraseLocked(std::size_t index)
{
    const RecordPtr gone = records_[index];
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
    const auto it = firstById_.find(gone->itemId);
    if (it == firstById_.end() || it->second != gone.get())
        return;
    firstById_.erase(it);
    for (std::size_t i = index; i < records_.size(); ++i) {
        if (records_[i]->itemId == gone->itemId) {
            firstById_.emplace(records_[i]->itemId, records_[i].get());
            break;
        }
    }
}

void CServerTree::removeRecord(std::size_t index)
{
    Exclusive guard(tableLock_);
    if (index < records_.size())
        eraseLocked(index);
}

std::size_t CServerTree::recordCount() const
{
    Shared guard(tableLock_);
    return records_.size();
}

RecordPtr CServerTree::record(std::size_t index) const
{
    Shared guard(tableLock_);
    return index < records_.size() ? records_[index] : nullptr;
}

TableView CServerTree::view() const
{
    Shared guard(tableLock_);
    return TableView(records_);
}

std::int32_t CServerTree::getProtocol(std::wstring_view itemId) const
{
    Shared guard(tableLock_);
    const auto it = firstById_.find(itemId);
    return it == firstById_.end() ? 0 : it->second->protocol;
}

std::wstring CServerTree::getProtocolText(std::wstring_view itemId) const
{
    return std::wstring(protocolText(getProtocol(itemId)));
}

void CServerTree::collectChildTagIds(std::wstring_view parentId, std::vector<std::wstring>& out) const
{
    out.clear();
    Shared guard(tableLock_);
    for (const RecordPtr& r : records_)
        if (r->isTag && r->parentId == parentId)
            out.push_back(r->itemId);
}

void CServerTree::collectChildren(std::wstring_view parentId, std::vector<tagTree>& out) const
{
    out.clear();
    Shared guard(tableLock_);
    for (const RecordPtr& r : records_)
        if (r->parentId == parentId)
            out.push_back(*r);
}

void CServerTree::startLocked(std::jthread& slot, const ThreadBody& body)
{
    if (slot.joinable() || !body)
        return;
    slot = std::jthread([this, body](std::stop_token stop) {
        try {
            body(stop, *this);
        } catch (...) {
            // A walker reports nothing; the thread just ends.
        }
    });
}

void CServerTree::startResponseThread()
{
    std::lock_guard guard(threadLock_);
    startLocked(responseThread_, bodies_.response);
}

void CServerTree::startRequestThread()
{
    std::lock_guard guard(threadLock_);
    startLocked(requestThread_, bodies_.request);
}

void CServerTree::toggleSimulation(bool force)
{
    if (!serverKind_)
        return;
    std::lock_guard guard(threadLock_);
    if (force || simulationThread_.joinable()) {
        if (simulationThread_.joinable()) {
            simulationThread_.request_stop();
            simulationThread_.join();
        }
        simulationThread_ = std::jthread();
        return;
    }
    startLocked(simulationThread_, bodies_.simulation);
}

bool CServerTree::isSimulationRunning() const
{
    std::lock_guard guard(threadLock_);
    return simulationThread_.joinable();
}

bool CServerTree::isRequestRunning() const
{
    std::lock_guard guard(threadLock_);
    return requestThread_.joinable();
}

bool CServerTree::isResponseRunning() const
{
    std::lock_guard guard(threadLock_);
    return responseThread_.joinable();
}

void CServerTree::stopThreads()
{
    std::lock_guard guard(threadLock_);
    for (std::jthread* t : {&requestThread_, &simulationThread_, &responseThread_})
        t->request_stop();
    for (std::jthread* t : {&requestThread_, &simulationThread_, &responseThread_}) {
        if (t->joinable())
            t->join();
        *t = std::jthread();
    }
}

} // namespace ferrox::config
