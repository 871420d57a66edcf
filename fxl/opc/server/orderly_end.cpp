#include "fxl/opc/server/orderly_end.h"

#include <thread>

#include "fxl/opc/com/thread_yard.h"
#include "fxl/opc/group/group.h"
#include "fxl/opc/server/ferrox.h"

namespace fxl::opc {

bool endServing(std::chrono::milliseconds limit) noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Server objects first: no client adds a group to one that is cut off.
    Ferrox::disconnectAll();
    Group::disconnectAll();
    // Calls that ran while they were cut off end with their last references.
    while (Ferrox::liveObjects() != 0 || Group::liveObjects() != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The objects that keep the interfaces registered stay; their threads end here.
    Ferrox::endKeptThreads();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return thread_yard::joinAll(std::max(left, std::chrono::milliseconds(0))) == 0;
}

} // namespace fxl::opc
