/*
 * Manages one tooltip window and the controls it has hints for. create comes first, then addTool
 * for each control, and relayEvent for the loop's messages. Creating again destroys the old window
 * and its hints, so the controls must be added anew.
 */
#include "ui/tooltip.h"

#include <commctrl.h>

namespace ui {

namespace {

TTTOOLINFOW toolInfo(HWND owner, HWND control)
{
    TTTOOLINFOW info{};
    info.cbSize = sizeof info;
    // With this flag uId is a window handle. Owner and control together identify the tool, so
    // deleting and adding must use the same pair.
    info.uFlags = TTF_IDISHWND;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(control);
    return info;
}

} // namespace

bool Tooltip::create(HWND owner, int maxWidth)
{
    destroy();
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
    if (!hwnd_)
        return false;
    owner_ = owner;
    ::SendMessageW(hwnd_, TTM_SETMAXTIPWIDTH, 0, maxWidth);
    return true;
}

void Tooltip::destroy()
{
    // The system destroys an owned window along with its owner, so the handle may already be dead
    // here.
    if (hwnd_ && ::IsWindow(hwnd_))
        ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    owner_ = nullptr;
}

bool Tooltip::addTool(HWND control, const std::wstring& text)
{
    if (!hwnd_ || !control)
        return false;
    // Deleting first makes a second call replace the hint; for a control not yet registered it has
    // no effect.
    TTTOOLINFOW info = toolInfo(owner_, control);
    ::SendMessageW(hwnd_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
    info.lpszText = const_cast<wchar_t*>(text.c_str());
    return ::SendMessageW(hwnd_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)) != FALSE;
}

// Switching off hides the hints but keeps the controls registered.
void Tooltip::activate(bool active) const
{
    if (hwnd_)
        ::SendMessageW(hwnd_, TTM_ACTIVATE, active ? TRUE : FALSE, 0);
}

void Tooltip::relayEvent(const MSG& message) const
{
    if (hwnd_ && message.message >= WM_MOUSEFIRST && message.message <= WM_MOUSELAST)
        ::SendMessageW(hwnd_, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&message));
}

} // namespace ui
