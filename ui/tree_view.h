#pragma once
// A tree-view control of a dialog, by its window handle.

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

namespace ui {

class TreeView {
public:
    TreeView() = default;
    explicit TreeView(HWND hwnd) noexcept : hwnd_(hwnd) {}

    HWND hwnd() const noexcept { return hwnd_; }
    void setImageList(HIMAGELIST images) const;

    // Inserts an item as the last child of `parent` (TVI_ROOT for the top level); null on failure.
    HTREEITEM insert(HTREEITEM parent, const std::wstring& text, int image) const;
    void remove(HTREEITEM item) const;
    void select(HTREEITEM item) const;
    void setImage(HTREEITEM item, int image) const;
    void expand(HTREEITEM item) const;
    HTREEITEM selected() const;
    HTREEITEM parent(HTREEITEM item) const;
    std::vector<HTREEITEM> children(HTREEITEM item) const;
    std::wstring text(HTREEITEM item) const;
    int image(HTREEITEM item) const;
    // The item under a point in client coordinates, when the point lies on its icon, label or
    // state icon.
    HTREEITEM itemAt(POINT client) const;

    // Keeps the place of each mouse button press, so that a click notification can tell where
    // the click was (the cursor may have moved on, and a click may come without one).
    void trackClicks() const;
    // In client coordinates; the origin before the first press.
    POINT lastClick() const;

private:
    HWND hwnd_ = nullptr;
};

} // namespace ui
