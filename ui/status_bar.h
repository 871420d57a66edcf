#pragma once
// A status bar that a window creates at its bottom edge.

#include <windows.h>

#include <string>

namespace ui {

class StatusBar {
public:
    StatusBar() = default;
    // Creates it as a child of `parent` with the control id `id`.
    bool create(HWND parent, int id);

    HWND hwnd() const noexcept { return hwnd_; }
    // One pane per entry of `rightEdges` (client x of each pane's right edge, -1 for the rest).
    void setPanes(const int* rightEdges, int count) const;
    void setText(int pane, const std::wstring& text) const;
    void move(int x, int y, int width, int height) const;

private:
    HWND hwnd_ = nullptr;
};

} // namespace ui
