#pragma once
// The server's end as its clients hear it: every IOPCShutdown sink advised on a live server
// object of this process gets ShutdownRequest.

#include <windows.h>

#include <chrono>
#include <string>

namespace fxl::opc {

class ConnectionPointContainer;

// Live server objects enter at construction and leave at destruction.
void enterShutdownList(ConnectionPointContainer& server);
void leaveShutdownList(ConnectionPointContainer& server) noexcept;

// Calls ShutdownRequest(reason) on every advised sink, each on a thread of its own in the
// multithreaded apartment, and waits until all have answered or `limit` has passed. A call that
// has not answered by then is left running on its thread until the process ends: a client
// call cannot be cut off. Gives the number of sinks that answered in time.
std::size_t notifyShutdown(const std::wstring& reason, std::chrono::milliseconds limit);

} // namespace fxl::opc
