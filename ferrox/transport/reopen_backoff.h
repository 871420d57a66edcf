#pragma once
// When to try again to open a port or connection that failed: 1 s after the first failure,
// doubling after each further one up to 30 s; a success starts over.

#include <algorithm>
#include <chrono>

namespace ferrox::transport {

class ReopenBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration firstDelay = std::chrono::seconds(1);
    static constexpr Clock::duration longestDelay = std::chrono::seconds(30);

    // True while nothing has failed, or once the delay since the last failure has passed.
    bool due(Clock::time_point now) const noexcept { return !failing_ || now >= retryAt_; }

    void failed(Clock::time_point now) noexcept
    {
        delay_ = failing_ ? std::min(delay_ * 2, longestDelay) : firstDelay;
        failing_ = true;
        retryAt_ = now + delay_;
    }

    void succeeded() noexcept
    {
        failing_ = false;
        delay_ = Clock::duration::zero();
    }

    bool failing() const noexcept { return failing_; }
    Clock::duration delay() const noexcept { return delay_; }

private:
    bool failing_ = false;
    Clock::duration delay_{};
    Clock::time_point retryAt_{};
};

} // namespace ferrox::transport
