#include "ui/controls.h"

#include <commctrl.h>

namespace ui {

std::wstring Control::text() const
{
    if (!hwnd_)
        return std::wstring();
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
    const LRESULT r = ::SendMessageW(hwnd_, CB_INSERTSTRING, static_cast<WPARAM>(position),
                                     reinterpret_cast<LPARAM>(text.c_str()));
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

void ComboBox::select(int position) const
{
    ::SendMessageW(hwnd_, CB_SETCURSEL, static_cast<WPARAM>(position < 0 || position >= count() ? -1 : position), 0);
}

} // namespace ui
