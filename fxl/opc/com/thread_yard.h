#pragma once
// Threads that were told to stop by a thread that must not wait for them: one serving a client
// that they may be calling back, which may wait in turn for that very call. They end on their
// own and are joined here: those already ended at the next hand-over, the rest by joinAll when
// the process ends in order.

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace fxl::opc::thread_yard {

// Takes a thread that has been asked to stop; `ended` tells when it no longer runs any of its
// own code but the return (its last step sets what `ended` reads).
void adopt(std::jthread thread, std::function<bool()> ended);

// Joins every adopted thread that ends within `limit`; gives the number still running, which
// are left to the process's end.
std::size_t joinAll(std::chrono::milliseconds limit);

// Adopted threads not joined yet.
std::size_t size();

} // namespace fxl::opc::thread_yard
