#pragma once
// What the benchmarks share: timing a body and the frame of their main().

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The median time of `rounds` runs of `body`, in microseconds.
inline double medianMicros(int rounds, const std::function<void()>& body)
{
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
    return times[static_cast<std::size_t>(rounds / 2)];
}

// The CPU time this process has used, kernel and user, in seconds.
inline double processCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

// Runs `run` in the multithreaded apartment; `cleanUp` after an exception. Gives run's result.
inline int inApartment(int (*run)(), void (*cleanUp)())
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int rc = 1;
    try {
        rc = run();
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        cleanUp();
    }
    ::CoUninitialize();
    return rc;
}

} // namespace bench
