/*
 * Creates a status bar control and forwards panes, texts and position to it. create must succeed
 * before the other calls have a control to act on; the parent window destroys the bar with itself.
 */
#include "ui/status_bar.h"

#include <commctrl.h>

namespace ui {

bool StatusBar::create(HWND parent, int id)
{
    // The size may be zero because the control fits itself to the parent's bottom edge. For a
    // child window the menu argument carries the control id.
    hwnd_ = ::CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | CCS_BOTTOM, 0, 0, 0, 0, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    return hwnd_ != nullptr;
}

// Edges of 200, 300 and -1 with a count of 3 make three panes, the last reaching the right end.
void StatusBar::setPanes(const int* rightEdges, int count) const
{
    ::SendMessageW(hwnd_, SB_SETPARTS, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(rightEdges));
}

void StatusBar::setText(int pane, const std::wstring& text) const
{
    ::SendMessageW(hwnd_, SB_SETTEXTW, static_cast<WPARAM>(pane), reinterpret_cast<LPARAM>(text.c_str()));
}

void StatusBar::move(int x, int y, int width, int height) const
{
    ::MoveWindow(hwnd_, x, y, width, height, TRUE);
}

} // namespace ui
