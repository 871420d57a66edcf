/*
 * Forwards report-view operations to a list-view control by window message, keeping no state but
 * the handle. Columns are added first, then insertRow makes a row with its column 0 text, and
 * setText fills the other columns of that row.
 */
#include "ui/list_view.h"

namespace ui {

void ListView::setExtendedStyle(DWORD style) const
{
    // Replaces the whole set of extended styles, so pass every style that is to stay on.
    ListView_SetExtendedListViewStyle(hwnd_, style);
}

void ListView::setSmallImageList(HIMAGELIST images) const
{
    // Report view draws its icons from the small list. The control destroys the list along with
    // itself unless it has the LVS_SHAREIMAGELISTS style.
    ListView_SetImageList(hwnd_, images, LVSIL_SMALL);
}

void ListView::addColumn(int column, const std::wstring& title, int width, int format) const
{
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
    c.fmt = format;
    c.cx = width;
    // The structure also serves for reading, hence the non-const pointer; inserting does not write
    // through it.
    c.pszText = const_cast<wchar_t*>(title.c_str());
    c.iSubItem = column;
    ::SendMessageW(hwnd_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&c));
}

void ListView::setColumnWidth(int column, int width) const
{
    ListView_SetColumnWidth(hwnd_, column, width);
}

int ListView::insertRow(int row, const std::wstring& text, int image) const
{
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_IMAGE;
    item.iItem = row;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    item.iImage = image;
    // A control with a sorting style may place the row elsewhere, so use the returned index for
    // setText.
    return static_cast<int>(::SendMessageW(hwnd_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

void ListView::setText(int row, int column, const std::wstring& text) const
{
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    ::SendMessageW(hwnd_, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

std::wstring ListView::text(int row, int column) const
{
    // Holds 1023 characters and the terminator; longer text is cut. Zeroed, so a failed read gives
    // an empty string.
    wchar_t buffer[1024] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 1024;
    ::SendMessageW(hwnd_, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return buffer;
}

void ListView::clear() const
{
    ListView_DeleteAllItems(hwnd_);
}

// Later rows move up by one, so delete several from the highest index down.
void ListView::deleteRow(int row) const
{
    ListView_DeleteItem(hwnd_, row);
}

int ListView::rowCount() const
{
    return ListView_GetItemCount(hwnd_);
}

} // namespace ui
