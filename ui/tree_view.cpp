/*
 * Drives one tree-view control through window messages. The items live in the control and a
 * TreeView holds only the window handle, so methods can be const even when they change the tree,
 * and copies act on the same items. Click tracking is kept with the window too: trackClicks() puts
 * trackClick in front of the window procedure to note left and right presses, and lastClick()
 * reads the latest back as a point that itemAt() accepts.
 */
#include "ui/tree_view.h"

namespace ui {

void TreeView::setImageList(HIMAGELIST images) const
{
    // The control does not take ownership: the list must outlive its use here and be destroyed by
    // its owner.
    TreeView_SetImageList(hwnd_, images, TVSIL_NORMAL);
}

HTREEITEM TreeView::insert(HTREEITEM parent, const std::wstring& text, int image) const
{
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    insert.item.pszText = const_cast<wchar_t*>(text.c_str());
    insert.item.iImage = image;
    // Set together with iImage, because the control draws a selected item with this index instead.
    insert.item.iSelectedImage = image;
    return reinterpret_cast<HTREEITEM>(
        ::SendMessageW(hwnd_, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
}

void TreeView::remove(HTREEITEM item) const
{
    // Deletes the whole subtree, so handles to the item's descendants become invalid too.
    TreeView_DeleteItem(hwnd_, item);
}

void TreeView::select(HTREEITEM item) const
{
    TreeView_SelectItem(hwnd_, item);
}

void TreeView::setImage(HTREEITEM item, int image) const
{
    TVITEMW change{};
    change.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    change.hItem = item;
    change.iImage = image;
    change.iSelectedImage = image;
    TreeView_SetItem(hwnd_, &change);
}

void TreeView::expand(HTREEITEM item) const
{
    // An expanded item is left alone: its children need no new layout for each one added.
    if (!(TreeView_GetItemState(hwnd_, item, TVIS_EXPANDED) & TVIS_EXPANDED))
        TreeView_Expand(hwnd_, item, TVE_EXPAND);
}

HTREEITEM TreeView::selected() const
{
    return TreeView_GetSelection(hwnd_);
}

HTREEITEM TreeView::parent(HTREEITEM item) const
{
    return TreeView_GetParent(hwnd_, item);
}

std::vector<HTREEITEM> TreeView::children(HTREEITEM item) const
{
    std::vector<HTREEITEM> list;
    for (HTREEITEM child = TreeView_GetChild(hwnd_, item); child; child = TreeView_GetNextSibling(hwnd_, child))
        list.push_back(child);
    return list;
}

std::wstring TreeView::text(HTREEITEM item) const
{
    // Grows the buffer until the label fits.
    for (std::size_t size = 256;; size *= 4) {
        std::wstring buffer(size, L'\0');
        TVITEMW tv{};
        tv.mask = TVIF_TEXT;
        tv.hItem = item;
        tv.pszText = buffer.data();
        tv.cchTextMax = static_cast<int>(size);
        if (!::SendMessageW(hwnd_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv)))
            return std::wstring();
        buffer.resize(std::char_traits<wchar_t>::length(buffer.c_str()));
        // A label that fills the buffer may have been cut, so it is read again: 300 characters
        // give 255 in the first pass, 255 + 1 < 256 fails, and the pass with 1024 returns them
        // all. At 65536 whatever fitted is returned.
        if (buffer.size() + 1 < size || size >= 65536)
            return buffer;
    }
}

int TreeView::image(HTREEITEM item) const
{
    TVITEMW tv{};
    tv.mask = TVIF_IMAGE;
    tv.hItem = item;
    return ::SendMessageW(hwnd_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&tv)) ? tv.iImage : -1;
}

namespace {

// Owned by the window from trackClicks() to its WM_NCDESTROY, and reached through its
// GWLP_USERDATA. Not SetWindowSubclass or window properties: under Wine each of those costs a
// call to the server on every message the tree gets, about 0.4 ms.
struct ClickTracking {
    WNDPROC previous = nullptr;
    LPARAM lastClick = 0;
};

LRESULT CALLBACK trackClick(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* tracking = reinterpret_cast<ClickTracking*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tracking)
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    // Copied out first, since WM_NCDESTROY deletes the record before the message is passed on.
    const WNDPROC previous = tracking->previous;
    if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN) {
        tracking->lastClick = lParam;
    } else if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete tracking;
    }
    return ::CallWindowProcW(previous, hwnd, message, wParam, lParam);
}

} // namespace

void TreeView::trackClicks() const
{
    // A second call must not install again: trackClick would become its own previous procedure and
    // call itself without end.
    if (::GetWindowLongPtrW(hwnd_, GWLP_USERDATA) != 0)
        return;
    auto* tracking = new ClickTracking;
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tracking));
    tracking->previous =
        reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&trackClick)));
}

POINT TreeView::lastClick() const
{
    const auto* tracking = reinterpret_cast<const ClickTracking*>(::GetWindowLongPtrW(hwnd_, GWLP_USERDATA));
    const auto at = static_cast<DWORD>(tracking ? tracking->lastClick : 0);
    // Each word is read as signed, since client coordinates can be negative: 0xFFFB becomes -5,
    // not 65531.
    return POINT{static_cast<short>(LOWORD(at)), static_cast<short>(HIWORD(at))};
}

HTREEITEM TreeView::itemAt(POINT client) const
{
    TVHITTESTINFO hit{};
    hit.pt = client;
    HTREEITEM item = TreeView_HitTest(hwnd_, &hit);
    // The hit test also reports an item for its indent, its button or the space right of its
    // label; those give null here.
    return (hit.flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON)) ? item : nullptr;
}

} // namespace ui
