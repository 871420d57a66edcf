/*
 * Keeps the configured nodes and tags as a flat list of records beside the OPC address space, and
 * changes both together as items are added or deleted. An addition, edit or deletion takes
 * editLock_ first and tableLock_ only while it touches the list, its id index and its version.
 * Nodes added on the same serial line, or on the same TCP address and port, share one port object,
 * which an edit or a deletion releases once no node holds it. The response, request and simulation
 * threads have their own slots under threadLock_, and the destructor ends them before it closes
 * the ports.
 */
#include "ferrox/config/server_tree.h"

#include "ferrox/modbus/frame.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/transport/tcp_address.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/acquisition/tag_value.h"
#include "fxl/os/win32/system_message.h"
#include "idl/opc_constants.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_set>

namespace ferrox::config {
namespace {

using Exclusive = std::unique_lock<fxl::os::win32::SrwLock>;
using Shared = std::shared_lock<fxl::os::win32::SrwLock>;

// The name that itemId adds below parentId, if it is one this configuration can hold: the
// delimiter would split it, and a quote or a line end cannot be stored in a file line.
bool isValidName(std::wstring_view parentId, std::wstring_view itemId)
{
    // Below parent "A", "A.B" gives the name "B", while "A." is too short and "AB.C" has no
    // delimiter at the parent's end. Without a parent the whole id is the name, so an id with a
    // dot in it is refused there.
    std::wstring_view name = itemId;
    if (!parentId.empty()) {
        if (itemId.size() <= parentId.size() + 1 || !itemId.starts_with(parentId) || itemId[parentId.size()] != L'.')
            return false;
        name = itemId.substr(parentId.size() + 1);
    }
    return !name.empty() && name.find_first_of(L".\"\r\n") == std::wstring_view::npos;
}

// An ordinal comparison that ignores case, so "com3" and "COM3" are one line whatever the user's
// locale.
bool samePortName(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

} // namespace

// For callers that want an open port or none: the port that openNodePort hands back unopened is
// closed and dropped here.
PortPtr openSerialPort(const std::wstring& portName, std::int32_t speed)
{
    std::uint32_t error = 0;
    PortPtr port = openNodePort(portName, speed, error);
    if (error == 0)
        return port;
    port->close();
    return nullptr;
}

// Gives a port object even when the line did not open, so that the caller can choose between
// keeping it for later and refusing it. openError alone tells the two cases apart.
PortPtr openNodePort(const std::wstring& portName, std::int32_t speed, std::uint32_t& openError)
{
    auto port = std::make_shared<modbus::ModbusPort>(modbus::protocolRtu);
    port->open(portName);
    // On a port that did not open this only keeps the speed.
    port->configure(static_cast<std::uint32_t>(speed));
    // 0 has to mean "open" and nothing else, so a closed port that reports no error of its own
    // gets ERROR_GEN_FAILURE.
    openError = port->isOpen() ? 0 : (port->openError() != 0 ? port->openError() : ERROR_GEN_FAILURE);
    return port;
}

std::wstring portUnavailableText(std::wstring_view portName, std::uint32_t openError)
{
    std::wstring text = L"The port ";
    text += portName;
    if (openError == modbus::ModbusPort::notASerialPort) {
        text += L" is not a serial port of this system.";
        return text;
    }
    text += L" cannot be opened: ";
    // System messages usually end in a line end, which would break the sentence, so trailing CR,
    // LF and blanks are cut. If nothing is left, the number stands in: code 31 then reads "error
    // 31."
    std::wstring reason = fxl::os::win32::getSystemMessage(0, openError);
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' '))
        reason.pop_back();
    text += reason.empty() ? L"error " + std::to_wstring(openError) + L"." : reason;
    return text;
}

bool pauseFor(std::stop_token stop, std::chrono::milliseconds duration)
{
    return modbus::pause(stop, duration);
}

// Takes no lock and hands out the record pointers themselves, whereas the CServerTree method of
// this name locks the table and copies the records.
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

// The write route gets bodies_.write from the member because the parameter has been moved from by
// then, so bodies_ has to be declared before writeRoute_. The route's lookup captures this, which
// is why the destructor cuts the route first.
CServerTree::CServerTree(std::unique_ptr<fxl::opc::ServerKind> serverKind, AddressSpace& space,
                         ThreadBodies bodies, PortOpener openPort)
    : serverKind_(std::move(serverKind)), space_(space), bodies_(std::move(bodies)),
      openPort_(std::move(openPort)),
      writeRoute_(std::make_shared<WriteRoute>([this](const std::wstring& id) { return deviceTarget(id); },
                                               bodies_.write))
{
}

CServerTree::~CServerTree()
{
    // The order matters: the route calls back into this object, and the threads are handed a
    // reference to it and may be using the ports. Only when both have ended are the ports closed,
    // and the list can then be read without tableLock_.
    writeRoute_->cut();
    stopThreads();
    for (const RecordPtr& r : records_)
        if (r->port)
            r->port->close();
}

void CServerTree::appendRecord(std::wstring parentId, std::wstring itemId, PortPtr port, std::int32_t protocol,
                               std::int32_t objectType, std::int32_t slave, std::int32_t address, bool isTag,
                               bool simulate, bool writable, TagFormat format,
                               std::shared_ptr<modbus::NodeDiagnostics> diagnostics)
{
    // The record is filled before the lock is taken, so readers wait only for the insertion and
    // cannot meet a half-filled record.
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
    r->format = std::move(format);
    r->port = std::move(port);
    r->diagnostics = std::move(diagnostics);

    Exclusive guard(tableLock_);
    // Room first, so that nothing can fail once the index holds the record.
    if (records_.size() == records_.capacity())
        records_.reserve(records_.size() * 2 + 16);
    // try_emplace leaves an existing entry alone, so of several records with one id the index
    // keeps the first. It holds a raw pointer and a key that views the record's own id; records_
    // is what keeps both alive.
    firstById_.try_emplace(r->itemId, r.get());
    records_.push_back(std::move(r));
    ++version_;
}

// The caller holds tableLock_ exclusively and has checked the index.
void CServerTree::eraseLocked(std::size_t index)
{
    // Keeps the record alive to the end of the method, since the index key views its id and the
    // comparisons below still read it.
    const RecordPtr gone = records_[index];
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
    ++version_;
    // If the index points to another record, the erased one was a later duplicate and the entry
    // stays as it is.
    const auto it = firstById_.find(gone->itemId);
    if (it == firstById_.end() || it->second != gone.get())
        return;
    firstById_.erase(it);
    // The next record with the same id takes over the entry. The search can begin at index because
    // the erased record was the first of its id, so none stands before it. The entry is made anew
    // so that its key views the id of a living record.
    for (std::size_t i = index; i < records_.size(); ++i) {
        if (records_[i]->itemId == gone->itemId) {
            firstById_.emplace(records_[i]->itemId, records_[i].get());
            break;
        }
    }
}

// Takes tableLock_ but not editLock_, so a record can vanish in the middle of an edit; editNode
// looks for its record again for that reason. The address space and the ports are left alone.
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

// Another thread may have shortened the list since the caller asked for recordCount(), so the
// index is checked again under the lock, and one past the end gives null.
RecordPtr CServerTree::record(std::size_t index) const
{
    Shared guard(tableLock_);
    return index < records_.size() ? records_[index] : nullptr;
}

// The records and the version are read under one lock, so the number belongs to exactly this state
// of the list. A later version() that differs tells that the table has changed since.
TableView CServerTree::view() const
{
    Shared guard(tableLock_);
    return TableView(records_, version_);
}

std::uint64_t CServerTree::version() const
{
    Shared guard(tableLock_);
    return version_;
}

// Gives 0 for an id the table does not hold. addTag asks this for the parent and stores the answer
// in the tag's record.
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

// Copies whole records, so that the caller can go on reading them after the lock is gone and
// whatever happens to the table meanwhile.
void CServerTree::collectChildren(std::wstring_view parentId, std::vector<tagTree>& out) const
{
    out.clear();
    Shared guard(tableLock_);
    for (const RecordPtr& r : records_)
        if (r->parentId == parentId)
            out.push_back(*r);
}

// The order of the checks decides which reason is reported: an id that is already taken gives
// resultExists before its name is looked at. Callers pass on any result other than 0, so resultOk
// has to be 0. addNode and addTag call this with editLock_ held, so that no other addition can
// take the id between the check and the insertion.
int CServerTree::checkAddition(std::wstring_view parentId, std::wstring_view itemId,
                               const std::uint16_t* dataType, const TagFormat& format) const
{
    if (!serverKind_)
        return resultNoServer;
    if (itemId.empty())
        return resultInvalidName;
    if (!parentId.empty() && !space_.isExistBranch(parentId))
        return resultInvalidParent;
    // Nodes pass no data type and skip this check.
    if (dataType && !isTagDataType(*dataType, format))
        return resultBadDataType;
    if (space_.isExistLeaf(itemId) || space_.isExistBranch(itemId))
        return resultExists;
    if (!isValidName(parentId, itemId))
        return resultInvalidName;
    return resultOk;
}

int CServerTree::addEmptyNode(std::wstring_view parentId, std::wstring_view itemId, bool simulate)
{
    return addNode(parentId, itemId, modbus::protocolNone, 0, simulate, nullptr);
}

// Finds or makes the port for a serial node; the caller holds editLock_, which also guards
// keptClosed_. made tells the caller that the port is new and must be closed if a later step
// fails, while a port shared with another node must not be.
int CServerTree::rtuPort(const std::wstring& portName, std::int32_t speed, const tagTree* except,
                         UnopenedPort unopened, std::uint32_t* openError, PortPtr& port, bool& made)
{
    // Cleared first, so that a refusal for another reason, such as a different speed, does not
    // leave an old error code with the caller.
    if (openError)
        *openError = 0;
    port = nodePort(portName, except);
    // One line has one speed: with a node on COM3 at 9600, a second one on COM3 at 9600 joins its
    // port, and one at 19200 is refused.
    if (port)
        return port->getBaudRate() == static_cast<std::uint32_t>(speed) ? resultOk : resultFailed;
    std::uint32_t error = 0;
    port = openPort_ ? openPort_(portName, speed, error) : nullptr;
    if (!port)
        return resultFailed;
    made = true;
    if (error != 0) {
        if (openError)
            *openError = error;
        if (unopened == UnopenedPort::refuse) {
            port->close();
            port = nullptr;
            made = false;
            return resultFailed;
        }
        // The node is kept although its line did not open. The set remembers the port by address
        // only and does not own it, so the entry has to go when the port is released.
        keptClosed_.insert(port.get());
    }
    return resultOk;
}

// Shares the port of a node with the same address and TCP port, or makes an unconnected one. As in
// rtuPort, made is set only for a new port.
int CServerTree::tcpPort(const std::wstring& ipAddress, std::int32_t tcpPort, const tagTree* except, PortPtr& port,
                         bool& made)
{
    if (!tcpAddressProblem(ipAddress, tcpPort).empty())
        return resultFailed;
    port = tcpNodePort(ipAddress, tcpPort, except);
    if (!port) {
        // Connected by the polling, never here: an absent device must not hold up the caller.
        port = std::make_shared<modbus::ModbusPort>(modbus::protocolTcp);
        port->setIpAddress(ipAddress);
        port->setTcpPort(tcpPort);
        made = true;
    }
    return resultOk;
}

int CServerTree::addRtuNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& portName,
                            std::int32_t speed, std::int32_t slave, bool simulate, UnopenedPort unopened,
                            std::uint32_t* openError)
{
    return addRtuNode(parentId, itemId, portName, speed, slave, simulate, modbus::SetAsideRule{}, unopened, openError);
}

// Passes no record to leave out, since a new node is not in the table yet; an edit passes the node
// itself.
int CServerTree::addRtuNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& portName,
                            std::int32_t speed, std::int32_t slave, bool simulate, const modbus::SetAsideRule& rule,
                            UnopenedPort unopened, std::uint32_t* openError)
{
    return addNode(
        parentId, itemId, modbus::protocolRtu, slave, simulate,
        [&](PortPtr& port, bool& made) { return rtuPort(portName, speed, nullptr, unopened, openError, port, made); },
        &rule);
}

int CServerTree::addTcpNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& ipAddress,
                            std::int32_t tcpPort, std::int32_t slave, bool simulate)
{
    return addTcpNode(parentId, itemId, ipAddress, tcpPort, slave, simulate, modbus::SetAsideRule{});
}

int CServerTree::addTcpNode(std::wstring_view parentId, std::wstring_view itemId, const std::wstring& ipAddress,
                            std::int32_t tcpPort, std::int32_t slave, bool simulate, const modbus::SetAsideRule& rule)
{
    return addNode(
        parentId, itemId, modbus::protocolTcp, slave, simulate,
        [&](PortPtr& port, bool& made) { return this->tcpPort(ipAddress, tcpPort, nullptr, port, made); }, &rule);
}

// Gives null for a tag as well as for an unknown id. addTag stores no port in a tag's record, so a
// tag's port is found through its parent.
PortPtr CServerTree::portOf(std::wstring_view itemId) const
{
    Shared guard(tableLock_);
    const auto it = firstById_.find(itemId);
    return it == firstById_.end() || it->second->isTag ? nullptr : it->second->port;
}

std::shared_ptr<modbus::NodeDiagnostics> CServerTree::nodeDiagnostics(std::wstring_view itemId) const
{
    Shared guard(tableLock_);
    const auto it = firstById_.find(itemId);
    return it == firstById_.end() || it->second->isTag ? nullptr : it->second->diagnostics;
}

// Checks the addition, gets the port, adds the branch and then the record. Each step that throws
// undoes the ones before it, so a failure leaves neither a branch without a record nor an open
// port without a node. An fxl::Exception is reported as an invalid name, anything else as a plain
// failure.
int CServerTree::addNode(std::wstring_view parentId, std::wstring_view itemId, std::int32_t protocol,
                         std::int32_t slave, bool simulate, const PortSource& source,
                         const modbus::SetAsideRule* rule)
{
    try {
        std::lock_guard edit(editLock_);
        if (const int r = checkAddition(parentId, itemId, nullptr))
            return r;
        PortPtr port;
        bool opened = false;
        if (source) {
            if (const int r = source(port, opened))
                return r;
        }
        try {
            space_.addBranch(itemId);
            try {
                appendRecord(std::wstring(parentId), std::wstring(itemId), port, protocol, 0, slave, 0, false,
                             simulate, false, {},
                             rule ? std::make_shared<modbus::NodeDiagnostics>(*rule) : nullptr);
            } catch (...) {
                space_.removeBranch(itemId);
                throw;
            }
        } catch (...) {
            // Only a port made for this node is closed; one that was joined still serves other
            // nodes.
            if (opened)
                port->close();
            throw;
        }
    } catch (const fxl::Exception&) {
        return resultInvalidName;
    } catch (...) {
        return resultFailed;
    }
    // Reached after editLock_ has been released with the try block, so threadLock_ is not taken
    // inside it.
    if (simulate)
        startSimulationIfStopped();
    return resultOk;
}

// Creates the leaf, gives it type, rights, value and quality, and then enters the record. The leaf
// is taken out again if one of these steps fails.
int CServerTree::addTag(std::wstring_view parentId, std::wstring_view itemId, std::uint16_t dataType,
                        const VARIANT& initialValue, std::uint16_t quality, std::int32_t objectType,
                        std::int32_t address, std::uint32_t lifetime, const TagFormat& format)
{
    try {
        std::lock_guard edit(editLock_);
        if (const int r = checkAddition(parentId, itemId, &dataType, format))
            return r;
        if (format.isChecked() && !tagFormatProblem(format, objectType, address, dataType).empty())
            return resultFailed;
        const std::int32_t protocol = getProtocol(parentId);
        // Only a Modbus node's tags have a device to write to.
        if (format.toDevice && protocol != modbus::protocolRtu && protocol != modbus::protocolTcp)
            return resultFailed;
        const auto leaf = space_.addLeaf(itemId);
        try {
            leaf->changeDataType(dataType);
            const std::uint32_t rights = accessRightsFor(objectType);
            leaf->setAccessRights(rights);
            // The type is set before the value, so that the value meets the leaf's final type. A
            // value that is not accepted is reported as an invalid name.
            if (modbus::setTagValue(space_, itemId, false, initialValue) != 0) {
                space_.removeLeaf(itemId);
                return resultInvalidName;
            }
            // A quality of 0 counts as "none given" and becomes uncertain, although 0 is also the
            // OPC code for bad.
            leaf->setQuality(quality != 0 ? quality : OPC_QUALITY_UNCERTAIN);
            // No device value can come before the port opens.
            if (const PortPtr port = portOf(parentId); port && keptClosed_.contains(port.get()) && !port->isOpen())
                leaf->markQuality(OPC_QUALITY_BAD | OPC_QUALITY_COMM_FAILURE);
            leaf->setStaleTimeout(lifetime);
            // Scaling brings a range with the units: euLow 0 and euHigh 10 with "bar" are passed
            // on together. Units without scaling are passed with the range marked as absent.
            if (const auto& s = format.value.scaling)
                leaf->setEngineeringUnits({format.units, true, s->euLow, s->euHigh});
            else if (!format.units.empty())
                leaf->setEngineeringUnits({format.units, false, 0, 0});
            // Port and slave stay empty in a tag's record; deviceTarget takes them from the
            // parent, so an edit of the node reaches its tags without touching them.
            appendRecord(std::wstring(parentId), std::wstring(itemId), nullptr, protocol, objectType, 0, address, true,
                         false, (rights & OPC_WRITEABLE) != 0, format);
            // Attached after the record is in the table, because the write route looks up the
            // target there by item id.
            if (format.toDevice)
                leaf->setDeviceWriter(std::make_shared<TagWriter>(writeRoute_, std::wstring(itemId)));
        } catch (...) {
            space_.removeLeaf(itemId);
            throw;
        }
    } catch (const fxl::Exception&) {
        return resultInvalidName;
    } catch (...) {
        return resultFailed;
    }
    return resultOk;
}

// The index holds only a raw pointer, so the list is searched for the shared pointer that owns the
// same record. With it the caller can keep the record after the lock is released, even if the
// table drops it.
RecordPtr CServerTree::nodeRecord(std::wstring_view itemId) const
{
    Shared guard(tableLock_);
    const auto it = firstById_.find(itemId);
    if (it == firstById_.end() || it->second->isTag)
        return nullptr;
    for (const RecordPtr& r : records_)
        if (r.get() == it->second)
            return r;
    return nullptr;
}

std::size_t CServerTree::tagCountBelow(std::wstring_view itemId) const
{
    // The dot keeps siblings apart: "A." matches "A.T" and "A.B.T" but not "AB.T". Tags at every
    // depth below the node count.
    std::wstring prefix(itemId);
    prefix += L'.';
    std::size_t count = 0;
    Shared guard(tableLock_);
    for (const RecordPtr& r : records_)
        if (r->isTag && r->itemId.starts_with(prefix))
            ++count;
    return count;
}

// The caller holds tableLock_, shared or exclusive. A null except leaves no record out.
bool CServerTree::heldByOthersLocked(const modbus::ModbusPort* port, const tagTree* except) const
{
    for (const RecordPtr& r : records_)
        if (r.get() != except && r->port.get() == port)
            return true;
    return false;
}

// Puts a changed copy in the record's place instead of altering the record, since readers may hold
// a pointer to the old one and read it without a lock. The protocol of a node cannot be changed
// this way.
int CServerTree::editNode(std::wstring_view itemId, std::int32_t protocol, std::int32_t slave, bool simulate,
                          const modbus::SetAsideRule* rule,
                          const std::function<int(const tagTree& node, PortPtr& port, bool& made)>& source)
{
    // The port that the node leaves, if no other node holds it. It is declared out here so that it
    // can be released after the locks are gone.
    PortPtr left;
    try {
        std::lock_guard edit(editLock_);
        const RecordPtr node = nodeRecord(itemId);
        if (!node)
            return resultNoParent;
        if (node->protocol != protocol)
            return resultFailed;
        PortPtr port;
        bool made = false;
        // Called before tableLock_ is taken, because the sources lock the table themselves and an
        // SRW lock cannot be taken twice by one thread.
        if (source) {
            if (const int r = source(*node, port, made))
                return r;
        }
        auto changed = std::make_shared<tagTree>(*node);
        changed->port = port;
        changed->slave = slave;
        changed->simulate = simulate ? 1 : 0;
        // An unchanged rule keeps the diagnostics object the node already has; a different one
        // starts a new object.
        if (rule && changed->diagnostics && changed->diagnostics->setAside.rule() != *rule)
            changed->diagnostics = std::make_shared<modbus::NodeDiagnostics>(*rule);
        Exclusive guard(tableLock_);
        // Found again by pointer, because removeRecord may have taken the record out since
        // nodeRecord gave it. A port made for the edit then has no owner and is closed.
        const auto at = std::find(records_.begin(), records_.end(), node);
        if (at == records_.end()) {
            if (made)
                port->close();
            return resultNoParent;
        }
        *at = changed;
        ++version_;
        // The key views the old record's id.
        firstById_.erase(changed->itemId);
        firstById_.emplace(changed->itemId, changed.get());
        // Asked after the changed record is in the list, so this node no longer counts as a holder
        // of its old port.
        if (node->port && node->port != port && !heldByOthersLocked(node->port.get(), nullptr))
            left = node->port;
    } catch (...) {
        return resultFailed;
    }
    if (left) {
        {
            std::lock_guard edit(editLock_);
            keptClosed_.erase(left.get());
        }
        // Runs with no lock held, so the release may take time or call back into this object
        // without blocking other edits.
        if (bodies_.releasePort)
            bodies_.releasePort(left);
        else
            left->close();
    }
    if (simulate)
        startSimulationIfStopped();
    return resultOk;
}

int CServerTree::editRtuNode(std::wstring_view itemId, const std::wstring& portName, std::int32_t speed,
                             std::int32_t slave, bool simulate, UnopenedPort unopened, std::uint32_t* openError,
                             const modbus::SetAsideRule* rule)
{
    // Handles the node's own line itself and leaves any other line to rtuPort. made stays false
    // for the node's own port, so a later failure does not close it.
    const auto source = [&](const tagTree& node, PortPtr& port, bool& made) -> int {
        if (openError)
            *openError = 0;
        const PortPtr& own = node.port;
        // The node's own line at another speed: taken in place when no other node is on it.
        if (own && samePortName(own->getPortName(), portName)) {
            port = own;
            if (own->getBaudRate() == static_cast<std::uint32_t>(speed))
                return resultOk;
            {
                // Another node on the line depends on its speed: with two nodes on COM3 at 9600,
                // neither can be moved to 19200 by an edit of its own.
                Shared guard(tableLock_);
                if (heldByOthersLocked(own.get(), &node))
                    return resultFailed;
            }
            // Takes effect at once on the port that both the old and the changed record point to.
            own->configure(static_cast<std::uint32_t>(speed));
            return resultOk;
        }
        return rtuPort(portName, speed, &node, unopened, openError, port, made);
    };
    return editNode(itemId, modbus::protocolRtu, slave, simulate, rule, source);
}

int CServerTree::editTcpNode(std::wstring_view itemId, const std::wstring& ipAddress, std::int32_t tcpPort,
                             std::int32_t slave, bool simulate, const modbus::SetAsideRule* rule)
{
    const auto source = [&](const tagTree& node, PortPtr& port, bool& made) -> int {
        // The same address and port: the node keeps its connection.
        const auto address = transport::parseIpv4(ipAddress);
        // Compares parsed addresses, not texts, so two spellings that parse alike count as the
        // same device. An address that does not parse falls through to tcpPort, which checks it.
        if (node.port && address && node.port->getTcpPort() == tcpPort &&
            transport::parseIpv4(node.port->getIpAddress()) == address) {
            port = node.port;
            return resultOk;
        }
        return this->tcpPort(ipAddress, tcpPort, &node, port, made);
    };
    return editNode(itemId, modbus::protocolTcp, slave, simulate, rule, source);
}

// Without a source the changed record gets a null port, and without a rule the diagnostics stay as
// they are.
int CServerTree::editEmptyNode(std::wstring_view itemId, bool simulate)
{
    return editNode(itemId, modbus::protocolNone, 0, simulate, nullptr, nullptr);
}

// Answers the write route: gives no target for an unknown id, a node, or a tag whose writes do not
// go to the device. Tag and parent are looked up under one lock, so both come from the same state
// of the table.
std::optional<DeviceTarget> CServerTree::deviceTarget(std::wstring_view itemId) const
{
    Shared guard(tableLock_);
    const auto tag = firstById_.find(itemId);
    if (tag == firstById_.end() || !tag->second->isTag || !tag->second->format.toDevice)
        return std::nullopt;
    const tagTree& r = *tag->second;
    DeviceTarget target;
    // The unit starts at 0 and is filled in from the parent below. If the parent is not in the
    // table, the port stays null, which the user of the target has to expect.
    target.target = {0, r.objectType, r.address, r.format.value};
    if (const auto node = firstById_.find(r.parentId); node != firstById_.end()) {
        target.port = node->second->port;
        // Only the low byte fits a Modbus unit number: slave 257 (0x101) becomes 1.
        target.target.unit = static_cast<std::uint8_t>(node->second->slave & 0xFF);
    }
    return target;
}

// The caller holds tableLock_ exclusively. Going through the list from the front with try_emplace
// lets the first record of an id win, the same rule as in appendRecord.
void CServerTree::rebuildIndexLocked()
{
    firstById_.clear();
    for (const RecordPtr& r : records_)
        firstById_.try_emplace(r->itemId, r.get());
}

// Takes out a tag, or a node with all that lies below it, and gives true also for an empty or
// unknown id. Leaves and ports are only collected under the locks; marking the leaves and
// releasing the ports follows once the locks are gone.
bool CServerTree::deleteItem(std::wstring_view itemId)
{
    if (itemId.empty())
        return true;
    std::vector<PortPtr> ports;
    std::vector<fxl::opc::address_space::TagPtr> unlinked;
    try {
        std::lock_guard edit(editLock_);
        if (space_.isExistBranch(itemId)) {
            {
                Exclusive guard(tableLock_);
                // The node's own records and, level by level, everything whose parent goes.
                std::unordered_set<std::wstring_view> nodes{itemId};
                std::vector<bool> doomed(records_.size(), false);
                // Repeats until a pass finds no new node, since a child may stand before its
                // parent in the list. Deleting "A" from the order A.B.T, A.B, A: the first pass
                // marks A.B and A, the second marks A.B.T because A.B is now among the nodes, and
                // as that adds no node the loop ends.
                for (bool grew = true; grew;) {
                    grew = false;
                    for (std::size_t i = 0; i < records_.size(); ++i) {
                        const tagTree& r = *records_[i];
                        if (doomed[i])
                            continue;
                        if ((!r.isTag && r.itemId == itemId) || nodes.contains(r.parentId)) {
                            doomed[i] = true;
                            if (!r.isTag && nodes.insert(r.itemId).second)
                                grew = true;
                        }
                    }
                }
                // The leaves are fetched before removeBranch takes them out of the address space,
                // as they could not be found by id afterwards.
                for (std::size_t i = 0; i < records_.size(); ++i)
                    if (doomed[i] && records_[i]->isTag)
                        if (auto leaf = space_.findLeaf(records_[i]->itemId))
                            unlinked.push_back(std::move(leaf));
                std::vector<RecordPtr> kept;
                kept.reserve(records_.size());
                std::unordered_set<const modbus::ModbusPort*> keptPorts;
                for (std::size_t i = 0; i < records_.size(); ++i) {
                    if (!doomed[i]) {
                        kept.push_back(records_[i]);
                        keptPorts.insert(records_[i]->port.get());
                    } else if (records_[i]->port) {
                        ports.push_back(records_[i]->port);
                    }
                }
                // A port that other nodes on the line still hold stays open.
                std::erase_if(ports, [&](const PortPtr& p) { return keptPorts.contains(p.get()); });
                // Swapped in whole: a walker sees the node with all of its content or none of it.
                records_.swap(kept);
                ++version_;
                // The index still has keys that view ids of deleted records. kept owns the old
                // list until the end of this block, so those keys stay valid while the index is
                // cleared.
                rebuildIndexLocked();
            }
            space_.removeBranch(itemId);
        } else if (space_.isExistLeaf(itemId)) {
            {
                Exclusive guard(tableLock_);
                // eraseLocked needs a position and the index gives a pointer, so the list is
                // searched for it.
                if (const auto it = firstById_.find(itemId); it != firstById_.end()) {
                    for (std::size_t i = 0; i < records_.size(); ++i) {
                        if (records_[i].get() == it->second) {
                            eraseLocked(i);
                            break;
                        }
                    }
                }
            }
            if (auto leaf = space_.findLeaf(itemId))
                unlinked.push_back(std::move(leaf));
            space_.removeLeaf(itemId);
        }
    } catch (...) {
        // Whatever was unlinked stays unlinked; nothing is left half-changed in the table.
    }
    // Items that hold a deleted tag keep its value, but it is no device's value any more.
    for (const auto& leaf : unlinked)
        if (!space_.findLeaf(leaf->getID()))
            leaf->markQuality(OPC_QUALITY_BAD | OPC_QUALITY_CONFIG_ERROR);
    // ports still owns the objects here, so no new port can be given the address of one whose
    // entry is not yet erased.
    if (!ports.empty()) {
        std::lock_guard edit(editLock_);
        for (const PortPtr& port : ports)
            keptClosed_.erase(port.get());
    }
    // No lock is held here, for the same reason as in editNode.
    for (const PortPtr& port : ports) {
        if (bodies_.releasePort)
            bodies_.releasePort(port);
        else
            port->close();
    }
    return true;
}

PortPtr CServerTree::nodePort(std::wstring_view portName) const
{
    return nodePort(portName, nullptr);
}

// Finds the serial port that a node already has on this line, leaving out the record in except, so
// that an edited node does not find itself. An empty name matches nothing.
PortPtr CServerTree::nodePort(std::wstring_view portName, const tagTree* except) const
{
    if (portName.empty())
        return nullptr;
    Shared guard(tableLock_);
    for (const RecordPtr& r : records_)
        if (!r->isTag && r.get() != except && r->port && r->port->getProtocol() == modbus::protocolRtu &&
            samePortName(r->port->getPortName(), portName))
            return r->port;
    return nullptr;
}

PortPtr CServerTree::tcpNodePort(std::wstring_view ipAddress, std::int32_t tcpPort, const tagTree* except) const
{
    // Parsed once before the lock; an address that does not parse matches no port, so two
    // unreadable texts cannot count as equal.
    const auto address = transport::parseIpv4(ipAddress);
    if (!address)
        return nullptr;
    Shared guard(tableLock_);
    for (const RecordPtr& r : records_)
        if (!r->isTag && r.get() != except && r->port && r->port->getProtocol() == modbus::protocolTcp &&
            r->port->getTcpPort() == tcpPort && transport::parseIpv4(r->port->getIpAddress()) == address)
            return r->port;
    return nullptr;
}

// The entry stays in the set after the port has opened later on, so isOpen() is asked first and
// overrules it. This takes editLock_; addTag already holds that lock and looks into keptClosed_
// directly.
bool CServerTree::isKeptClosed(const modbus::ModbusPort* port) const
{
    if (!port || port->isOpen())
        return false;
    std::lock_guard edit(editLock_);
    return keptClosed_.contains(port);
}

std::vector<std::wstring> CServerTree::lostPorts() const
{
    std::vector<std::wstring> names;
    std::unordered_set<const modbus::ModbusPort*> seen;
    Shared guard(tableLock_);
    // Several nodes may share a port, and seen makes sure that its name is given once. Serial
    // ports that did not open from the start are listed too.
    for (const RecordPtr& r : records_)
        if (!r->isTag && r->port && r->port->getProtocol() == modbus::protocolRtu && seen.insert(r->port.get()).second &&
            !r->port->isOpen())
            names.push_back(r->port->getPortName());
    return names;
}

// Does nothing while the slot is occupied, so it can be called for each simulated node that is
// added.
void CServerTree::startSimulationIfStopped()
{
    if (!serverKind_)
        return;
    std::lock_guard guard(threadLock_);
    // Also during a pause (a load that waits on a message box must not hold back the nodes it
    // added); a pause that follows stops it again.
    if (simulationPauses_ > 0)
        simulateAfterPause_ = true;
    startLocked(simulationThread_, bodies_.simulation);
}

// Pauses are counted and can be nested. When this returns, the simulation thread has ended. The
// join runs with threadLock_ held, so a simulation body must not call a method that takes this
// lock: the two would wait for each other.
void CServerTree::pauseSimulation()
{
    if (!serverKind_)
        return;
    std::lock_guard guard(threadLock_);
    // Only the first pause notes whether the simulation was running; an inner one would find it
    // stopped and lose that. Running, pause, pause, resume, resume: the count goes 1, 2, 1, 0, and
    // the thread starts again at 0.
    if (simulationPauses_++ == 0)
        simulateAfterPause_ = simulationThread_.joinable();
    if (simulationThread_.joinable()) {
        simulationThread_.request_stop();
        simulationThread_.join();
        simulationThread_ = std::jthread();
    }
}

void CServerTree::resumeSimulation(bool start)
{
    if (!serverKind_)
        return;
    std::lock_guard guard(threadLock_);
    // A resume without a pause is ignored, so the count cannot go below 0.
    if (simulationPauses_ == 0)
        return;
    // A start asked for by an inner resume is remembered until the last one.
    simulateAfterPause_ = simulateAfterPause_ || start;
    if (--simulationPauses_ == 0 && simulateAfterPause_)
        startLocked(simulationThread_, bodies_.simulation);
}

// The caller holds threadLock_. A slot stays joinable after its body has returned, so a thread
// that ended by itself is not started again until its slot has been emptied by a stop. An empty
// body starts nothing.
void CServerTree::startLocked(std::jthread& slot, const ThreadBody& body)
{
    if (slot.joinable() || !body)
        return;
    // The body is captured by copy, so the thread does not depend on the reference passed in. An
    // exception that left the thread function would end the process, hence the catch.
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

// With force it only stops; without, it stops a simulation that holds its slot and starts one
// otherwise. Like pauseSimulation, it joins with threadLock_ held.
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

// Tells whether the slot holds a thread that has not been joined, which includes one whose body
// has already returned.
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

// All three are asked to stop before the first join, so they wind down side by side and the wait
// is about that of the slowest, not the sum. The slots are left empty, so a second call does
// nothing and the threads can be started again.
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
