#pragma once
// A tooltip control that shows a hint for each registered child control of its owner.

#include <windows.h>

#include <string>

namespace ui {

class Tooltip {
public:
    Tooltip() = default;
    ~Tooltip() { destroy(); }
    Tooltip(const Tooltip&) = delete;
    Tooltip& operator=(const Tooltip&) = delete;

    // Makes the tooltip for `owner`'s children; hints wrap at `maxWidth` pixels.
    bool create(HWND owner, int maxWidth = 320);
    void destroy();
    HWND hwnd() const noexcept { return hwnd_; }

    // The hint of `control` (a child of the owner), replacing one it had.
    bool addTool(HWND control, const std::wstring& text);
    void activate(bool active) const;
    // The tooltip learns where the pointer rests only from the mouse messages given here:
    // call it for every message of the owner's loop (Dialog::preTranslateMessage).
    void relayEvent(const MSG& message) const;

private:
    HWND hwnd_ = nullptr;
    HWND owner_ = nullptr;
};

} // namespace ui
