#include "ferrox/config/acquisition_threads.h"

#include "ferrox/config/server_tree.h"
#include "ferrox/modbus/polling.h"

#include <memory>

namespace ferrox::config {
namespace {

// Every record holding a port, with its children, from one state of the table.
std::vector<modbus::PolledNode> polledNodes(const TableView& view)
{
    std::vector<modbus::PolledNode> nodes;
    std::vector<RecordPtr> children;
    for (const RecordPtr& record : view.records()) {
        if (!record->port)
            continue;
        view.collectChildren(record->itemId, children);
        modbus::PolledNode node{record->port, record->slave, {}};
        node.children.reserve(children.size());
        for (const RecordPtr& child : children)
            node.children.push_back({child->itemId, child->objectType, child->address});
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// The tags of every simulating node, from one state of the table.
std::vector<std::wstring> simulatedTags(const TableView& view)
{
    std::vector<std::wstring> tags;
    std::vector<std::wstring> ids;
    for (const RecordPtr& record : view.records()) {
        if (!record->simulate)
            continue;
        view.collectChildTagIds(record->itemId, ids);
        tags.insert(tags.end(), ids.begin(), ids.end());
    }
    return tags;
}

} // namespace

void requestThread(std::stop_token stop, CServerTree& tree, modbus::Polling& polling)
{
    polling.runRequests(stop, [&tree] { return polledNodes(tree.view()); }, tree.addressSpace());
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
    auto polling = std::make_shared<modbus::Polling>();
    return {
        [polling](std::stop_token stop, CServerTree& tree) { requestThread(stop, tree, *polling); },
        [polling](std::stop_token stop, CServerTree& tree) { responseThread(stop, tree, *polling); },
        simulationThread,
    };
}

} // namespace ferrox::config
