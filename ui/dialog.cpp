/*
 * Runs modeless Win32 dialogs as modal ones and routes their messages to virtual handlers.
 * runModal creates the window, disables the owner and pumps messages until endDialog sets a flag
 * or the window is gone. dialogProc finds the Dialog object through a pointer kept in the window,
 * and dispatch picks the handler. The object must therefore outlive its window. translateHelpKey
 * is a separate helper for message loops, turning F1 into a help request.
 */
#include "ui/dialog.h"

#include "ui/controls.h"

#include <algorithm>

namespace ui {

void centreOver(HWND window, HWND owner)
{
    RECT area{}, outer{}, own{};
    if (!::GetWindowRect(window, &own) || !::GetWindowRect(owner, &outer))
        return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!::GetMonitorInfoW(::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor))
        return;
    area = monitor.rcWork;
    const LONG width = own.right - own.left, height = own.bottom - own.top;
    // An owner at 100 with width 800 and a window of width 300 give 100 + 500 / 2 = 350.
    LONG x = outer.left + (outer.right - outer.left - width) / 2;
    LONG y = outer.top + (outer.bottom - outer.top - height) / 2;
    // Whole on the owner's screen, its title bar first.
    x = std::max(area.left, std::min(x, area.right - width));
    // The max comes last so that a window too tall keeps its top visible: in a work area from 0 to
    // 1040, a height of 1200 gives -160, then 0.
    y = std::max(area.top, std::min(y, area.bottom - height));
    ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR Dialog::runModal(HWND parent)
{
    // Reset before creation, because onInitDialog runs inside CreateDialogParamW and may already
    // call endDialog; the same object can also run again.
    ended_ = false;
    result_ = -1;
    HWND hwnd = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), parent,
                                     &Dialog::dialogProc, reinterpret_cast<LPARAM>(this));
    if (!hwnd)
        return -1;
    showDropDownRows(hwnd);
    // A minimized owner has no useful rectangle to centre over.
    if (parent && ::IsWindowVisible(parent) && !::IsIconic(parent))
        centreOver(hwnd, parent);
    // An owner that was already disabled, by another modal dialog for instance, must stay so
    // afterwards.
    const bool reenable = parent && ::IsWindowEnabled(parent);
    if (reenable)
        ::EnableWindow(parent, FALSE);
    // A dialog ended in onInitDialog is never shown here, and the loop below does not start.
    if (!ended_)
        ::ShowWindow(hwnd, SW_SHOW);
    MSG message{};
    // hwnd_ turns null at WM_NCDESTROY, so the loop also stops when the window is destroyed
    // without endDialog; the result is then still -1.
    while (!ended_ && hwnd_) {
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got == -1)
            break;
        if (got == 0) {
            // Somebody ends the thread's loop: end ours and pass the request on.
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (preTranslateMessage(message))
            continue;
        // Must come before IsDialogMessageW, which would take keys such as Enter, Esc, Tab and the
        // arrows for itself.
        if (accelerators_ && ::TranslateAcceleratorW(hwnd_, accelerators_, &message))
            continue;
        if (::IsDialogMessageW(hwnd_, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // The owner is enabled before the dialog is destroyed; otherwise Windows could not activate it
    // and would bring another window to the front.
    if (reenable)
        ::EnableWindow(parent, TRUE);
    if (hwnd_)
        ::DestroyWindow(hwnd_);
    return result_;
}

// Only records the result: the window lives on until runModal leaves its loop and destroys it, so
// a handler may still use its controls after this call.
void Dialog::endDialog(INT_PTR result)
{
    result_ = result;
    ended_ = true;
}

// A missing control reads as an empty string, the same as an empty one.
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

void Dialog::showItem(int id, bool show) const
{
    if (HWND h = item(id))
        ::ShowWindow(h, show ? SW_SHOW : SW_HIDE);
}

void Dialog::enableItem(int id, bool enable) const
{
    if (HWND h = item(id))
        ::EnableWindow(h, enable ? TRUE : FALSE);
}

// An override that still wants OK and Cancel to close the dialog has to call this one for them.
// The title bar's close button arrives here as well, since the default handling of WM_CLOSE sends
// IDCANCEL.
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

bool Dialog::preTranslateMessage(MSG&)
{
    return false;
}

INT_PTR CALLBACK Dialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    Dialog* self;
    // WM_INITDIALOG carries the pointer given to CreateDialogParamW. hwnd_ is set here because
    // runModal has no handle yet while onInitDialog runs.
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lParam);
        self->hwnd_ = hwnd;
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no pointer is stored;
    // FALSE leaves them to the default handling.
    if (!self)
        return FALSE;
    const INT_PTR r = self->dispatch(message, wParam, lParam);
    // The last message of the window: the link is cut only after dispatch, so handlers have a
    // valid hwnd_ until the end.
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
        // The high word is the notification code: 0 from a menu, 1 from an accelerator, otherwise
        // the control's own code.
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
            // For the other messages TRUE only says "handled"; the system takes the actual result
            // from DWLP_MSGRESULT, stored just before.
            return TRUE;
        }
        return FALSE;
    }
    }
}

bool translateHelpKey(HWND dialog, const MSG& message)
{
    if (message.message != WM_KEYDOWN || message.wParam != VK_F1 || !dialog)
        return false;
    // Keys for windows outside this dialog are left to the caller's loop.
    if (message.hwnd != dialog && !::IsChild(dialog, message.hwnd))
        return false;
    // A held key repeats: one request per press.
    if (message.lParam & (1 << 30))
        return true;
    HELPINFO info{};
    info.cbSize = sizeof info;
    info.iContextType = HELPINFO_WINDOW;
    // The key goes to the window with the focus: help is asked for that one.
    info.hItemHandle = message.hwnd;
    // The dialog itself has no control id, so 0 stands for it.
    info.iCtrlId = message.hwnd == dialog ? 0 : ::GetDlgCtrlID(message.hwnd);
    info.dwContextId = static_cast<DWORD_PTR>(::GetWindowContextHelpId(message.hwnd));
    ::GetCursorPos(&info.MousePos);
    ::SendMessageW(dialog, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    return true;
}

} // namespace ui
