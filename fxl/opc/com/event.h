#pragma once
// An auto-reset operating-system event, created unsignalled.

#include <windows.h>

#include "fxl/exception.h"

namespace fxl::opc {

class Event {
public:
    FXL_EXCEPTION(InitializeError);

    // InitializeError when the system gives no event.
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void signal() noexcept;
    // True when the event was signalled within `milliseconds` (INFINITE waits for ever).
    bool wait(DWORD milliseconds) noexcept;

private:
    HANDLE handle_;
};

} // namespace fxl::opc
