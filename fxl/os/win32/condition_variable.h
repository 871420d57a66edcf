#pragma once
// A condition variable over an SrwLock held exclusively, with the waits of
// std::condition_variable. The toolchain's std::condition_variable waits on a semaphore that
// takes a call into the wineserver at every wait and wake: a hand-over between two threads
// costs about 20 times the time and the CPU of this one.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "fxl/os/win32/srw_lock.h"

namespace fxl::os::win32 {

class ConditionVariable {
public:
    using Lock = std::unique_lock<SrwLock>;

    ConditionVariable() noexcept = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void notify_one() noexcept { ::WakeConditionVariable(&variable_); }
    void notify_all() noexcept { ::WakeAllConditionVariable(&variable_); }

    void wait(Lock& lock) noexcept { ::SleepConditionVariableSRW(&variable_, lock.mutex()->native(), INFINITE, 0); }
    template <class Predicate>
    void wait(Lock& lock, Predicate ready)
    {
        while (!ready())
            wait(lock);
    }

    template <class Clock, class Duration>
    std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& until)
    {
        const auto now = Clock::now();
        if (now >= until)
            return std::cv_status::timeout;
        sleepFor(lock, until - now);
        return Clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& until, Predicate ready)
    {
        while (!ready())
            if (wait_until(lock, until) == std::cv_status::timeout)
                return ready();
        return true;
    }

    template <class Rep, class Period>
    std::cv_status wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& duration)
    {
        return wait_until(lock, std::chrono::steady_clock::now() + duration);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& duration, Predicate ready)
    {
        return wait_until(lock, std::chrono::steady_clock::now() + duration, std::move(ready));
    }

private:
    template <class Rep, class Period>
    void sleepFor(Lock& lock, const std::chrono::duration<Rep, Period>& left)
    {
        // Rounded up, so that a wait does not wake just short of its end and spin.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const DWORD wait = ms >= static_cast<decltype(ms)>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
        ::SleepConditionVariableSRW(&variable_, lock.mutex()->native(), wait, 0);
    }

    CONDITION_VARIABLE variable_ = CONDITION_VARIABLE_INIT;
};

} // namespace fxl::os::win32
