#include "ferrox/config/acquisition_threads.h"

#include "ferrox/config/server_tree.h"

namespace ferrox::config {

using namespace std::chrono_literals;

// Placeholders: the passes are not written yet; each thread only keeps its pace until stopped.
void requestThread(std::stop_token stop, CServerTree&)
{
    while (pauseFor(stop, 100ms)) {
    }
}

void responseThread(std::stop_token stop, CServerTree&)
{
    while (pauseFor(stop, 100ms)) {
    }
}

void simulationThread(std::stop_token stop, CServerTree&)
{
    while (pauseFor(stop, 100ms)) {
    }
}

ThreadBodies acquisitionThreads()
{
    return {requestThread, responseThread, simulationThread};
}

} // namespace ferrox::config
