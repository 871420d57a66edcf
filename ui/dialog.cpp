#include "ui/dialog.h"

namespace ui {

INT_PTR Dialog::runModal(HWND parent)
{
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), parent,
                             &Dialog::dialogProc, reinterpret_cast<LPARAM>(this));
}

void Dialog::endDialog(INT_PTR result)
{
    ::EndDialog(hwnd_, result);
}

std::wstring Dialog::itemText(int id) const
{
    HWND h = item(id);
    const int n = h ? ::GetWindowTextLengthW(h) : 0;
    std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
    const int got = h ? ::GetWindowTextW(h, text.data(), n + 1) : 0;
    text.resize(static_cast<std::size_t>(got));
    return text;
}

void Dialog::setItemText(int id, const std::wstring& text) const
{
    ::SetDlgItemTextW(hwnd_, id, text.c_str());
}

bool Dialog::onCommand(int id, int, HWND)
{
    if (id == IDOK || id == IDCANCEL) {
        endDialog(id);
        return true;
    }
    return false;
}

bool Dialog::onMessage(UINT, WPARAM, LPARAM, INT_PTR&)
{
    return false;
}

INT_PTR CALLBACK Dialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dialog* self;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lParam);
        self->hwnd_ = hwnd;
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (!self)
        return FALSE;
    const INT_PTR r = self->dispatch(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->hwnd_ = nullptr;
    }
    return r;
}

INT_PTR Dialog::dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return onInitDialog();
    case WM_COMMAND:
        return onCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam)) ? TRUE : FALSE;
    case WM_DESTROY:
        onDestroy();
        return FALSE;
    default: {
        INT_PTR result = FALSE;
        if (onMessage(message, wParam, lParam, result)) {
            // These few messages take the result as the dialog procedure's return value.
            if (message == WM_QUERYDRAGICON || message == WM_CTLCOLORDLG || message == WM_CTLCOLORSTATIC ||
                message == WM_CTLCOLOREDIT || message == WM_CTLCOLORBTN || message == WM_CTLCOLORLISTBOX ||
                message == WM_CTLCOLORSCROLLBAR || message == WM_COMPAREITEM || message == WM_VKEYTOITEM ||
                message == WM_CHARTOITEM)
                return result;
            ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
            return TRUE;
        }
        return FALSE;
    }
    }
}

} // namespace ui
