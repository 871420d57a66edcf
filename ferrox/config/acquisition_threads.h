#pragma once
// The bodies of the request, response and simulation threads that CServerTree starts
// (acquisitionThreads in server_tree.h gives all three, the first two sharing one Polling).

#include <stop_token>

namespace ferrox::modbus {
class Polling;
}

namespace ferrox::config {

class CServerTree;

// Each runs passes over the record table until `stop` is set.
void requestThread(std::stop_token stop, CServerTree& tree, modbus::Polling& polling);
void responseThread(std::stop_token stop, CServerTree& tree, modbus::Polling& polling);
void simulationThread(std::stop_token stop, CServerTree& tree);

} // namespace ferrox::config
