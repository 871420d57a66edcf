#pragma once
// A small dialog layer over Win32: dialogs from .rc templates with virtual message handlers.

#include <windows.h>

#include <string>

namespace ui {

class Dialog {
public:
    explicit Dialog(int templateId) : templateId_(templateId) {}
    virtual ~Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the dialog modally; returns what endDialog was given, or -1 when it cannot open.
    INT_PTR runModal(HWND parent = nullptr);
    void endDialog(INT_PTR result);

    HWND hwnd() const noexcept { return hwnd_; }
    HWND item(int id) const noexcept { return ::GetDlgItem(hwnd_, id); }
    std::wstring itemText(int id) const;
    void setItemText(int id, const std::wstring& text) const;

protected:
    // Return TRUE to let the system set the focus.
    virtual BOOL onInitDialog() { return TRUE; }
    // Return true when the command was handled. IDOK and IDCANCEL end the dialog by default.
    virtual bool onCommand(int id, int notifyCode, HWND control);
    virtual void onDestroy() {}
    // Every other message; return true when handled, with the result in `result`.
    virtual bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);

private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    int templateId_;
    HWND hwnd_ = nullptr;
};

} // namespace ui
