/*
 * Wraps a Win32 auto-reset event: a successful wait uses the signal up, and signals given before a
 * wait merge into one.
 */
#include "fxl/opc/com/event.h"

namespace fxl::opc {

Event::Event() : handle_(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    FXL_CALL_NAME(L"fxl::opc::Event::Event");
    if (!handle_)
        throw InitializeError(FXL_HERE);
}

Event::~Event()
{
    ::CloseHandle(handle_);
}

void Event::signal() noexcept
{
    ::SetEvent(handle_);
}

bool Event::wait(DWORD milliseconds) noexcept
{
    // A timeout and a failed wait both give false.
    return ::WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

} // namespace fxl::opc
