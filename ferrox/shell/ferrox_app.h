#pragma once
// The Ferrox process: single-instance check, common controls, then the main window for the
// process's lifetime.

#include "ferrox/shell/instance_guard.h"

namespace ferrox {

class CFerroxApp {
public:
    CFerroxApp() = default;
    CFerroxApp(const CFerroxApp&) = delete;
    CFerroxApp& operator=(const CFerroxApp&) = delete;

    // Runs the program; the process's exit code.
    int run();

    const CInstanceGuard& instanceGuard() const noexcept { return guard_; }

private:
    CInstanceGuard guard_;
};

} // namespace ferrox
