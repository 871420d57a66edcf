#pragma once
// The time source of every tag: the system's UTC time unless a test installs its own; and
// the steady clock that schedules (update rates, keep-alives), which setting the system time
// does not move.

#include <windows.h>

#include <cstdint>

namespace fxl::opc::address_space {

using Clock = FILETIME (*)() noexcept;

// The current time of the installed source.
FILETIME now() noexcept;

// Installs `clock` for the whole process (null: the system time) and gives the previous one.
Clock setClock(Clock clock) noexcept;

using SteadyClock = std::uint64_t (*)() noexcept;

// 100 ns units since some fixed start; never goes back.
std::uint64_t steadyNow() noexcept;

// Installs `clock` for the whole process (null: the system's steady clock), gives the previous one.
SteadyClock setSteadyClock(SteadyClock clock) noexcept;

// A FILETIME as one count of 100 ns units, and back.
constexpr std::uint64_t toTicks(const FILETIME& time) noexcept
{
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
constexpr FILETIME fromTicks(std::uint64_t ticks) noexcept
{
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

} // namespace fxl::opc::address_space
