#pragma once
// One Ferrox per machine session: a named mutex marks the running instance, and a registered
// window message finds its main window, which answers with the message's own id.

#include <windows.h>

namespace ferrox {

inline constexpr const wchar_t* instanceName = L"FERROX.EXE";

class CInstanceGuard {
public:
    // Registers the activation message.
    CInstanceGuard();
    // Closes the mutex when it was created.
    ~CInstanceGuard();
    CInstanceGuard(const CInstanceGuard&) = delete;
    CInstanceGuard& operator=(const CInstanceGuard&) = delete;

    // True when this process is the first instance. False when another one runs; its main
    // window has then been brought to the front, shown and restored, when it answered.
    bool acquire();

    UINT activationMessage() const noexcept { return activationMessage_; }
    HWND foundWindow() const noexcept { return foundWindow_; }

    // Brings the first top-level window that answers `message` with `message` to the front;
    // the window found, or null.
    static HWND activateRunningWindow(UINT message);

private:
    UINT activationMessage_ = 0;
    HWND foundWindow_ = nullptr;
    HANDLE mutex_ = INVALID_HANDLE_VALUE;
};

} // namespace ferrox
