/*
 * Keeps bare pointers to the live server objects and, on shutdown, tells their clients.
 * notifyShutdown gathers the sinks under the list lock, releases it, then gives each sink a
 * detached thread; these threads report through a Round that they co-own with the waiter. An
 * object has to leave the list before it dies.
 */
#include "fxl/opc/server/shutdown_notice.h"
#include "fxl/os/win32/condition_variable.h"

#include <objbase.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fxl/opc/com/connection_point.h"
#include "idl/opccomn.h"

namespace fxl::opc {
namespace {

std::mutex listLock;
std::vector<ConnectionPointContainer*>& list()
{
    static std::vector<ConnectionPointContainer*> servers;
    return servers;
}

// What a notifying thread and the waiter share; it outlives a waiter that gave up.
struct Round {
    os::win32::SrwLock lock;
    os::win32::ConditionVariable answered;
    std::size_t pending = 0;
    std::size_t done = 0;
};

} // namespace

void enterShutdownList(ConnectionPointContainer& server)
{
    std::lock_guard lock(listLock);
    list().push_back(&server);
}

void leaveShutdownList(ConnectionPointContainer& server) noexcept
{
    std::lock_guard lock(listLock);
    auto& servers = list();
    servers.erase(std::remove(servers.begin(), servers.end(), &server), servers.end());
}

std::size_t notifyShutdown(const std::wstring& reason, std::chrono::milliseconds limit)
{
    std::vector<SinkCall> sinks;
    {
        // A server object cannot finish its destruction while it is listed here.
        std::lock_guard lock(listLock);
        for (ConnectionPointContainer* server : list())
            if (ConnectionPoint* point = server->findPoint(IID_IOPCShutdown))
                if (SinkCall sink = point->call())
                    sinks.push_back(std::move(sink));
    }
    if (sinks.empty())
        return 0;

    auto round = std::make_shared<Round>();
    // Set before the first thread starts, so a quick answer cannot bring the count to 0 while
    // other sinks are still to be called.
    round->pending = sinks.size();
    for (auto& sink : sinks) {
        std::thread([round, reason, sink = std::move(sink)]() mutable {
            const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Connections are queried for IOPCShutdown when they are advised.
            sink.begin();
            sink.as<IOPCShutdown>()->ShutdownRequest(reason.c_str());
            // The sink goes while COM is still initialised on this thread, and before the answer
            // is counted.
            sink.reset();
            if (SUCCEEDED(init))
                ::CoUninitialize();
            std::lock_guard lock(round->lock);
            --round->pending;
            ++round->done;
            round->answered.notify_all();
        }).detach();
    }
    std::unique_lock lock(round->lock);
    round->answered.wait_for(lock, limit, [&] { return round->pending == 0; });
    // The result of ShutdownRequest is not looked at, so a sink that returns an error counts too;
    // with three sinks and one still hanging this gives 2.
    return round->done;
}

} // namespace fxl::opc
