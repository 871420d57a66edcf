#pragma once
// Server handles of groups and items: one process-wide counter, first handle 1, never reused.

#include <windows.h>

#include "idl/opcda.h"

namespace fxl::opc {

class ServerHandleCounter {
public:
    ServerHandleCounter() noexcept : serverHandle_(next()) {}
    ServerHandleCounter(const ServerHandleCounter&) = delete;
    ServerHandleCounter& operator=(const ServerHandleCounter&) = delete;

    OPCHANDLE serverHandle() const noexcept { return serverHandle_; }

    // Draws the next handle; safe from any thread.
    static OPCHANDLE next() noexcept;

private:
    const OPCHANDLE serverHandle_;
};

} // namespace fxl::opc
