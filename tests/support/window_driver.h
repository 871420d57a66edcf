#pragma once
// Driving another process's windows from a test: dialogs found by caption, controls by id,
// and the tree and list controls read through memory of that process.

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

namespace fxtest {

// The first top-level window of `pid`, in z order, that `match` takes; or null.
HWND findWindowOf(DWORD pid, const std::function<bool(HWND)>& match);
std::wstring className(HWND hwnd);

// A visible top-level dialog of `pid` with this caption, other than `except`, or null.
HWND findDialog(DWORD pid, const std::wstring& caption, HWND except = nullptr);
// Waits up to `milliseconds` for it.
HWND waitForDialog(DWORD pid, const std::wstring& caption, DWORD milliseconds = 10000);

// A visible pop-up menu of `pid`, or null.
HWND findPopupMenu(DWORD pid);

std::wstring windowText(HWND hwnd);
// The texts of every child window, in z order (a message box's text is among them).
std::vector<std::wstring> childTexts(HWND hwnd);
std::wstring controlText(HWND dialog, int id);
bool isVisible(HWND dialog, int id);
bool isEnabled(HWND dialog, int id);
// The entries of a combo box, and the chosen one (-1 for none).
std::vector<std::wstring> comboEntries(HWND dialog, int id);
int comboChoice(HWND dialog, int id);
// Chooses an entry as the operator does, so that the dialog hears of the change.
void chooseComboEntry(HWND dialog, int id, int index);
void setControlText(HWND dialog, int id, const std::wstring& text);
void click(HWND dialog, int id);

// A block of memory in another process, for control messages that take pointers.
class RemoteMemory {
public:
    RemoteMemory(DWORD pid, std::size_t size);
    // In the process of the window.
    RemoteMemory(HWND owner, std::size_t size);
    ~RemoteMemory();
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;

    explicit operator bool() const noexcept { return address_ != nullptr; }
    void* address() const noexcept { return address_; }
    char* at(std::size_t offset) const noexcept { return static_cast<char*>(address_) + offset; }
    LPARAM lparam() const noexcept { return reinterpret_cast<LPARAM>(address_); }
    void write(const void* data, std::size_t size, std::size_t offset = 0) const;
    void read(void* data, std::size_t size, std::size_t offset = 0) const;

private:
    HANDLE process_ = nullptr;
    void* address_ = nullptr;
};

std::wstring treeItemText(HWND tree, HTREEITEM item);
int treeItemImage(HWND tree, HTREEITEM item);
std::vector<HTREEITEM> treeChildren(HWND tree, HTREEITEM item);
HTREEITEM treeRoot(HWND tree);
// The item below `from` reached by the labels of `path`, or null.
HTREEITEM treeItemAt(HWND tree, const std::vector<std::wstring>& path, HTREEITEM from = nullptr);
// The tree as text: "Root(Child(Grandchild),Other)".
std::wstring treeOutline(HWND tree, HTREEITEM from = nullptr);

int listRowCount(HWND list);
std::wstring listText(HWND list, int row, int column);
int listImage(HWND list, int row);

// A left or right click on the item's label, as the tree control gets it from the mouse. The
// cursor does not move: input sent to the screen reaches Wine's windows late and out of place.
void clickItem(HWND tree, HTREEITEM item, bool right = false);

} // namespace fxtest
