/*
 * Supplies wall-clock and steady time through two replaceable function pointers, one atomic each,
 * so that a swap and a read may happen on different threads. The setters turn null into the system
 * source, which is why now() and steadyNow() call the pointer unchecked.
 */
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

std::uint64_t systemSteadyNow() noexcept
{
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    const auto c = static_cast<std::uint64_t>(count.QuadPart);
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and remainder are scaled apart, since count * 10000000 would overflow 64 bits
    // after about two days at 10 MHz. With f = 3000000 and c = 7500000: 2 * 10000000 + 1500000 *
    // 10000000 / 3000000 = 25000000, which is 2.5 s.
    return c / f * 10000000 + c % f * 10000000 / f;
}

std::atomic<SteadyClock> installedSteady{&systemSteadyNow};

} // namespace

FILETIME now() noexcept { return installed.load(std::memory_order_acquire)(); }

Clock setClock(Clock clock) noexcept
{
    return installed.exchange(clock ? clock : &systemNow, std::memory_order_acq_rel);
}

std::uint64_t steadyNow() noexcept { return installedSteady.load(std::memory_order_acquire)(); }

SteadyClock setSteadyClock(SteadyClock clock) noexcept
{
    return installedSteady.exchange(clock ? clock : &systemSteadyNow, std::memory_order_acq_rel);
}

} // namespace fxl::opc::address_space
