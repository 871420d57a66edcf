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

    // Runs the dialog modally in a message loop of its own, which gives every message to
    // preTranslateMessage, then to the accelerators, then to the dialog manager; the owner is
    // disabled meanwhile. Returns what endDialog was given, or -1 when it cannot open.
    // A dialog with a visible owner opens centred over it.
    INT_PTR runModal(HWND parent = nullptr);
    void endDialog(INT_PTR result);

    HWND hwnd() const noexcept { return hwnd_; }
    HWND item(int id) const noexcept { return ::GetDlgItem(hwnd_, id); }
    std::wstring itemText(int id) const;
    void setItemText(int id, const std::wstring& text) const;
    void showItem(int id, bool show) const;
    void enableItem(int id, bool enable) const;

    // The accelerator table that the modal loop translates for this window (not owned; null
    // for none). Its commands arrive at onCommand with notifyCode 1.
    void setAccelerators(HACCEL table) noexcept { accelerators_ = table; }

protected:
    // Return TRUE to let the system set the focus.
    virtual BOOL onInitDialog() { return TRUE; }
    // Return true when the command was handled. IDOK and IDCANCEL end the dialog by default.
    virtual bool onCommand(int id, int notifyCode, HWND control);
    virtual void onDestroy() {}
    // Every other message; return true when handled, with the result in `result`.
    virtual bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result);
    // Sees every message of the modal loop before it is dispatched; true when consumed.
    virtual bool preTranslateMessage(MSG& message);

private:
    static INT_PTR CALLBACK dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    int templateId_;
    HWND hwnd_ = nullptr;
    HACCEL accelerators_ = nullptr;
    bool ended_ = false;
    INT_PTR result_ = -1;
};

// The F1 key pressed in `dialog` or one of its controls as the help request: WM_HELP with a
// HELPINFO for the window that got the key, sent to `dialog`. True when `message` was that key.
bool translateHelpKey(HWND dialog, const MSG& message);

} // namespace ui
