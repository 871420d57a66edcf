/*
 * Wraps the window messages and calls behind a dialog's child controls, and adjusts how far its
 * combo boxes drop. The shared Control methods do nothing on a null handle, and text() then
 * returns an empty string. ComboBox folds the control's negative error codes into -1 or 0, so
 * callers test one value. showDropDownRows walks a dialog's children and hands each drop-down to
 * ComboBox::showRows, which resizes it by measuring.
 */
#include "ui/controls.h"

#include <commctrl.h>

namespace ui {

std::wstring Control::text() const
{
    if (!hwnd_)
        return std::wstring();
    // The reported length leaves out the terminator and may exceed the real one, so the buffer
    // gets one more character and is then cut to the count copied: a length of 5 asks for 6.
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd_)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd_, text.data(), static_cast<int>(text.size()))));
    return text;
}

void Control::setText(const std::wstring& text) const
{
    if (hwnd_)
        ::SetWindowTextW(hwnd_, text.c_str());
}

void Control::show(bool visible) const
{
    if (hwnd_)
        ::ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
}

void Control::enable(bool enabled) const
{
    if (hwnd_)
        ::EnableWindow(hwnd_, enabled ? TRUE : FALSE);
}

void Edit::limitText(int characters) const
{
    ::SendMessageW(hwnd_, EM_LIMITTEXT, static_cast<WPARAM>(characters), 0);
}

void ComboBox::clear() const
{
    ::SendMessageW(hwnd_, CB_RESETCONTENT, 0, 0);
}

int ComboBox::insert(int position, const std::wstring& text) const
{
    // CB_INSERTSTRING does not sort, even in a combo box with the sort style, so positions stay as
    // given.
    const LRESULT r = ::SendMessageW(hwnd_, CB_INSERTSTRING, static_cast<WPARAM>(position),
                                     reinterpret_cast<LPARAM>(text.c_str()));
    // CB_ERR (-1) and CB_ERRSPACE (-2) both come back as -1.
    return r < 0 ? -1 : static_cast<int>(r);
}

int ComboBox::count() const
{
    const LRESULT r = ::SendMessageW(hwnd_, CB_GETCOUNT, 0, 0);
    return r < 0 ? 0 : static_cast<int>(r);
}

int ComboBox::selection() const
{
    const LRESULT r = ::SendMessageW(hwnd_, CB_GETCURSEL, 0, 0);
    return r < 0 ? -1 : static_cast<int>(r);
}

// Checks the range against count() first: with 5 entries, 4 is selected, while 5 is sent as -1 and
// clears the selection.
void ComboBox::select(int position) const
{
    ::SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(position < 0 || position >= count() ? -1 : position), 0);
}

void ComboBox::showRows(int rows) const
{
    if (!hwnd_ || rows < 1)
        return;
    // Item 0 asks for the height of a list entry; -1 would ask for the selection field instead.
    const LRESULT entry = ::SendMessageW(hwnd_, CB_GETITEMHEIGHT, 0, 0);
    RECT field{};
    if (entry == CB_ERR || entry <= 0 || !::GetWindowRect(hwnd_, &field))
        return;
    auto dropped = [this] {
        RECT r{};
        ::SendMessageW(hwnd_, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&r));
        return static_cast<int>(r.bottom - r.top);
    };
    // The dropped rectangle holds the field and the list, which keeps to its entries when it
    // has fewer. What a window height gives it differs between systems: measure, then mend.
    const int wanted = static_cast<int>(field.bottom - field.top) + rows * static_cast<int>(entry) + 2;
    // With a field of 21, entries of 15 and 8 rows, wanted is 21 + 120 + 2 = 143. If that height
    // drops only 135, the next try uses 151. A short list may never reach wanted, hence the limit
    // of two tries.
    int height = wanted;
    for (int tries = 0; tries < 2 && dropped() < wanted; ++tries) {
        ::SetWindowPos(hwnd_, nullptr, 0, 0, field.right - field.left, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        height += wanted - dropped();
    }
}

void showDropDownRows(HWND dialog, int rows)
{
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[16] = {};
        ::GetClassNameW(child, name, 16);
        // CBS_DROPDOWN is a bit that CBS_DROPDOWNLIST contains too, so both kinds match and
        // CBS_SIMPLE does not.
        if (::lstrcmpiW(name, L"ComboBox") == 0 && (::GetWindowLongW(child, GWL_STYLE) & CBS_DROPDOWN))
            ComboBox(child).showRows(rows);
    }
}

} // namespace ui
