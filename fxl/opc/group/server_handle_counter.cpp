#include "fxl/opc/group/server_handle_counter.h"

#include <atomic>

namespace fxl::opc {

OPCHANDLE ServerHandleCounter::next() noexcept
{
    static std::atomic<OPCHANDLE> counter{0};
    OPCHANDLE h = ++counter;
    // After 2^32 handles the counter wraps; 0 is never a handle.
    while (h == 0)
        h = ++counter;
    return h;
}

} // namespace fxl::opc
