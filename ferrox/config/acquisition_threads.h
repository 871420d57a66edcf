#pragma once
// The bodies of the request, response and simulation threads that CServerTree starts.

#include <stop_token>

namespace ferrox::config {

class CServerTree;

// Each runs passes over the record table until `stop` is set.
void requestThread(std::stop_token stop, CServerTree& tree);
void responseThread(std::stop_token stop, CServerTree& tree);
void simulationThread(std::stop_token stop, CServerTree& tree);

} // namespace ferrox::config
