#include "fxl/opc/address_space/clock.h"

#include <atomic>

namespace fxl::opc::address_space {

namespace {

FILETIME systemNow() noexcept
{
    FILETIME t;
    ::GetSystemTimeAsFileTime(&t);
    return t;
}

std::atomic<Clock> installed{&systemNow};

} // namespace

FILETIME now() noexcept { return installed.load(std::memory_order_acquire)(); }

Clock setClock(Clock clock) noexcept
{
    return installed.exchange(clock ? clock : &systemNow, std::memory_order_acq_rel);
}

} // namespace fxl::opc::address_space
