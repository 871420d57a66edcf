#include "ferrox/config/acquisition_threads.h"

#include "ferrox/config/server_tree.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/acquisition/diagnostic_leaves.h"

#include <algorithm>

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ferrox::config {
namespace {

using Children = std::unordered_map<std::wstring_view, std::vector<const tagTree*>>;

// The records under each parent id, in table order: one scan for the whole pass.
Children childrenByParent(const TableView& view)
{
    Children children;
    for (const RecordPtr& record : view.records())
        children[record->parentId].push_back(record.get());
    return children;
}

// Every record holding a port, with its children and their leaves, from one state of the table.
std::vector<modbus::PolledNode> polledNodes(const TableView& view, const CServerTree::AddressSpace& space)
{
    std::vector<modbus::PolledNode> nodes;
    const Children children = childrenByParent(view);
    for (const RecordPtr& record : view.records()) {
        if (!record->port)
            continue;
        modbus::PolledNode node{record->port, record->slave, {}, record->diagnostics};
        if (const auto found = children.find(record->itemId); found != children.end()) {
            node.children.reserve(found->second.size());
            for (const tagTree* child : found->second)
                node.children.push_back({child->itemId, child->objectType, child->address, child->format.value});
        }
        nodes.push_back(std::move(node));
    }
    modbus::resolveLeaves(nodes, space);
    return nodes;
}

// The tags of every simulating node, from one state of the table.
std::vector<std::wstring> simulatedTags(const TableView& view)
{
    std::vector<std::wstring> tags;
    const Children children = childrenByParent(view);
    for (const RecordPtr& record : view.records()) {
        if (!record->simulate)
            continue;
        if (const auto found = children.find(record->itemId); found != children.end())
            for (const tagTree* child : found->second)
                if (child->isTag)
                    tags.push_back(child->itemId);
    }
    return tags;
}

// The counters' leaves of every Modbus node and of their ports, from one state of the table.
void publishDiagnostics(const TableView& view, modbus::DiagnosticLeaves& leaves, CServerTree::AddressSpace& space)
{
    std::vector<modbus::DiagnosticLeaves::Node> nodes;
    std::vector<std::shared_ptr<modbus::ModbusPort>> ports;
    for (const RecordPtr& record : view.records()) {
        if (!record->diagnostics || !record->port)
            continue;
        nodes.push_back({record->itemId, record->diagnostics});
        if (std::find(ports.begin(), ports.end(), record->port) == ports.end())
            ports.push_back(record->port);
    }
    leaves.publish(space, nodes, ports);
}

} // namespace

void requestThread(std::stop_token stop, CServerTree& tree, modbus::Polling& polling)
{
    modbus::DiagnosticLeaves leaves;
    // Made again, leaves resolved anew, only when the table has changed: a tag's leaf comes and
    // goes with its record.
    modbus::PolledView nodes;
    std::optional<std::uint64_t> version;
    polling.runRequests(
        stop,
        [&] {
            // The table is copied only for a pass that needs it: a changed table, or counters due.
            const bool due = leaves.due();
            if (!due && tree.version() == version)
                return nodes;
            TableView view = tree.view();
            if (due)
                publishDiagnostics(view, leaves, tree.addressSpace());
            if (view.version() != version) {
                nodes = std::make_shared<const std::vector<modbus::PolledNode>>(polledNodes(view, tree.addressSpace()));
                version = view.version();
            }
            return nodes;
        },
        tree.addressSpace());
}

void responseThread(std::stop_token stop, CServerTree& tree, modbus::Polling& polling)
{
    polling.runResponses(stop, tree.addressSpace());
}

void simulationThread(std::stop_token stop, CServerTree& tree)
{
    modbus::runSimulation(stop, [&tree] { return simulatedTags(tree.view()); }, tree.addressSpace());
}

ThreadBodies acquisitionThreads()
{
    // The request and response threads of one tree share the schedules of its ports.
    return acquisitionThreads(std::make_shared<modbus::Polling>());
}

ThreadBodies acquisitionThreads(std::shared_ptr<modbus::Polling> polling)
{
    return {
        [polling](std::stop_token stop, CServerTree& tree) { requestThread(stop, tree, *polling); },
        [polling](std::stop_token stop, CServerTree& tree) { responseThread(stop, tree, *polling); },
        simulationThread,
        [polling](const PortPtr& port) { polling->releasePort(port); },
        [polling](const PortPtr& port, const modbus::WriteRequest& request) { return polling->write(port, request); },
    };
}

} // namespace ferrox::config
