/*
 * Finds and drives another process's windows through window messages. Texts and combo entries use
 * standard messages whose buffers the system carries between processes. Tree and list messages
 * hold raw pointers instead, so their structures are written to a RemoteMemory block in the target
 * process, the message is sent with that address, and the answer is copied back. Sent messages
 * return after the target has handled them, while clicks are only posted, so a test has to wait
 * for their effect itself.
 */
#include "tests/support/window_driver.h"

#include <thread>

namespace fxtest {

HWND findWindowOf(DWORD pid, const std::function<bool(HWND)>& match)
{
    // The callback cannot capture, so its state travels as a pointer in the LPARAM; EnumWindows
    // returns only after the last callback, so the local outlives every use.
    struct Search {
        DWORD pid;
        const std::function<bool(HWND)>* match;
        HWND found;
    } search{pid, &match, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            // TRUE asks for the next window and FALSE below ends the enumeration, so a later match
            // cannot replace the first.
            if (owner != s->pid || !(*s->match)(hwnd))
                return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring className(HWND hwnd)
{
    wchar_t name[64] = {};
    ::GetClassNameW(hwnd, name, 64);
    return name;
}

// #32770 is the window class the system gives to dialog boxes, and #32768 below the one for menus.
HWND findDialog(DWORD pid, const std::wstring& caption, HWND except)
{
    return findWindowOf(pid, [&](HWND hwnd) {
        return hwnd != except && ::IsWindowVisible(hwnd) && className(hwnd) == L"#32770" && windowText(hwnd) == caption;
    });
}

HWND findPopupMenu(DWORD pid)
{
    return findWindowOf(pid, [](HWND hwnd) { return ::IsWindowVisible(hwnd) && className(hwnd) == L"#32768"; });
}

HWND waitForDialog(DWORD pid, const std::wstring& caption, DWORD milliseconds)
{
    const DWORD end = ::GetTickCount() + milliseconds;
    for (;;) {
        if (HWND h = findDialog(pid, caption))
            return h;
        // Tested after the search, so a wait of 0 still looks once. The signed difference survives
        // the wrap of the tick count: with end at 5 after the wrap and now at 0xFFFFFFFB it is
        // -10, so the wait goes on.
        if (static_cast<LONG>(::GetTickCount() - end) >= 0)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::wstring windowText(HWND hwnd)
{
    wchar_t text[4096] = {};
    DWORD_PTR got = 0;
    // A hung window costs at most about 5 s and reads as empty text, where a plain SendMessage
    // would block the test for good.
    if (!::SendMessageTimeoutW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, &got))
        return std::wstring();
    return text;
}

std::vector<std::wstring> childTexts(HWND hwnd)
{
    // EnumChildWindows also descends into children of children, so controls nested in panels are
    // included.
    std::vector<HWND> children;
    ::EnumChildWindows(
        hwnd,
        [](HWND child, LPARAM param) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    std::vector<std::wstring> texts;
    for (HWND child : children)
        texts.push_back(windowText(child));
    return texts;
}

std::wstring controlText(HWND dialog, int id)
{
    return windowText(::GetDlgItem(dialog, id));
}

bool isVisible(HWND dialog, int id)
{
    // Reads the control's own style bit; IsWindowVisible would also answer false while a parent is
    // hidden.
    return (::GetWindowLongW(::GetDlgItem(dialog, id), GWL_STYLE) & WS_VISIBLE) != 0;
}

bool isEnabled(HWND dialog, int id)
{
    return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE;
}

std::vector<std::wstring> comboEntries(HWND dialog, int id)
{
    HWND combo = ::GetDlgItem(dialog, id);
    std::vector<std::wstring> entries;
    // An error answer is negative (CB_ERR), so the loop does not run and the list stays empty.
    const auto n = ::SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        wchar_t text[256] = {};
        ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        entries.emplace_back(text);
    }
    return entries;
}

int comboChoice(HWND dialog, int id)
{
    return static_cast<int>(::SendMessageW(::GetDlgItem(dialog, id), CB_GETCURSEL, 0, 0));
}

// CB_SETCURSEL sends no notification of its own, so CBN_SELCHANGE is sent by hand, after the
// selection, when the dialog's handler can already read the new choice.
void chooseComboEntry(HWND dialog, int id, int index)
{
    HWND combo = ::GetDlgItem(dialog, id);
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

void setControlText(HWND dialog, int id, const std::wstring& text)
{
    ::SendMessageW(::GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Posted, not sent: a button that opens a modal dialog would keep a sent click from returning
// until that dialog closed.
void click(HWND dialog, int id)
{
    ::PostMessageW(::GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// When either step fails address_ stays null, which operator bool reports.
RemoteMemory::RemoteMemory(DWORD pid, std::size_t size)
{
    process_ = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process_)
        address_ = ::VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

namespace {

DWORD processOf(HWND window)
{
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    return pid;
}

} // namespace

RemoteMemory::RemoteMemory(HWND owner, std::size_t size) : RemoteMemory(processOf(owner), size) {}

RemoteMemory::~RemoteMemory()
{
    // The block goes first because freeing it needs the process handle; MEM_RELEASE requires a
    // size of 0.
    if (address_)
        ::VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
    if (process_)
        ::CloseHandle(process_);
}

void RemoteMemory::write(const void* data, std::size_t size, std::size_t offset) const
{
    ::WriteProcessMemory(process_, static_cast<char*>(address_) + offset, data, size, nullptr);
}

void RemoteMemory::read(void* data, std::size_t size, std::size_t offset) const
{
    ::ReadProcessMemory(process_, static_cast<char*>(address_) + offset, data, size, nullptr);
}

namespace {

// These defaults, no image and empty text, are what a caller gets when the item cannot be read.
struct RemoteItem {
    int image = -1;
    std::wstring text;
};

// The remote block holds the TVITEMW followed directly by room for 512 characters. pszText has to
// be an address in the tree's process, so it points into that block and is never dereferenced
// here.
RemoteItem readTreeItem(HWND tree, HTREEITEM item)
{
    constexpr std::size_t chars = 512;
    RemoteMemory memory(tree, sizeof(TVITEMW) + chars * sizeof(wchar_t));
    TVITEMW tv{};
    tv.mask = TVIF_TEXT | TVIF_IMAGE;
    tv.hItem = item;
    tv.pszText = reinterpret_cast<wchar_t*>(static_cast<char*>(memory.address()) + sizeof(TVITEMW));
    tv.cchTextMax = chars;
    memory.write(&tv, sizeof tv);
    RemoteItem result;
    if (!::SendMessageW(tree, TVM_GETITEMW, 0, memory.lparam()))
        return result;
    memory.read(&tv, sizeof tv);
    wchar_t text[chars] = {};
    // The text is fetched from its place behind the structure, since the returned pszText means
    // nothing in this process.
    memory.read(text, sizeof text, sizeof(TVITEMW));
    text[chars - 1] = L'\0';
    result.image = tv.iImage;
    result.text = text;
    return result;
}

} // namespace

std::wstring treeItemText(HWND tree, HTREEITEM item)
{
    return readTreeItem(tree, item).text;
}

int treeItemImage(HWND tree, HTREEITEM item)
{
    return readTreeItem(tree, item).image;
}

std::vector<HTREEITEM> treeChildren(HWND tree, HTREEITEM item)
{
    std::vector<HTREEITEM> list;
    for (auto child = reinterpret_cast<HTREEITEM>(
             ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item)));
         child; child = reinterpret_cast<HTREEITEM>(
                    ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child))))
        list.push_back(child);
    return list;
}

HTREEITEM treeRoot(HWND tree)
{
    return reinterpret_cast<HTREEITEM>(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
}

// An empty path gives the starting item itself. Among siblings with equal labels the first one
// wins, and the search does not come back to try the others.
HTREEITEM treeItemAt(HWND tree, const std::vector<std::wstring>& path, HTREEITEM from)
{
    HTREEITEM at = from ? from : treeRoot(tree);
    for (const std::wstring& label : path) {
        HTREEITEM next = nullptr;
        for (HTREEITEM child : treeChildren(tree, at))
            if (treeItemText(tree, child) == label) {
                next = child;
                break;
            }
        if (!next)
            return nullptr;
        at = next;
    }
    return at;
}

// Recurses depth first. For a root R with leaves A and B, the leaves give "A" and "B", a comma
// goes before every child but the first, and the result is "R(A,B)".
std::wstring treeOutline(HWND tree, HTREEITEM from)
{
    HTREEITEM at = from ? from : treeRoot(tree);
    std::wstring text = treeItemText(tree, at);
    const auto children = treeChildren(tree, at);
    if (!children.empty()) {
        text += L"(";
        for (std::size_t i = 0; i < children.size(); ++i)
            text += (i ? L"," : L"") + treeOutline(tree, children[i]);
        text += L")";
    }
    return text;
}

int listRowCount(HWND list)
{
    return static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
}

std::wstring listText(HWND list, int row, int column)
{
    constexpr std::size_t chars = 512;
    RemoteMemory memory(list, sizeof(LVITEMW) + chars * sizeof(wchar_t));
    LVITEMW item{};
    // The row travels in the message's wParam; the structure supplies only the column and the text
    // buffer.
    item.iSubItem = column;
    item.pszText = reinterpret_cast<wchar_t*>(static_cast<char*>(memory.address()) + sizeof(LVITEMW));
    item.cchTextMax = chars;
    memory.write(&item, sizeof item);
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), memory.lparam());
    wchar_t text[chars] = {};
    memory.read(text, sizeof text, sizeof(LVITEMW));
    text[chars - 1] = L'\0';
    return text;
}

int listImage(HWND list, int row)
{
    RemoteMemory memory(list, sizeof(LVITEMW));
    LVITEMW item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    memory.write(&item, sizeof item);
    ::SendMessageW(list, LVM_GETITEMW, 0, memory.lparam());
    memory.read(&item, sizeof item);
    return item.iImage;
}

void clickItem(HWND tree, HTREEITEM item, bool right)
{
    RemoteMemory memory(tree, sizeof(RECT));
    // TVM_GETITEMRECT expects the item handle in the first bytes of the RECT that it then
    // overwrites with the answer; TRUE limits the rectangle to the label.
    memory.write(&item, sizeof item);
    RECT r{};
    ::SendMessageW(tree, TVM_GETITEMRECT, TRUE, memory.lparam());
    memory.read(&r, sizeof r);
    // The middle of the label in client coordinates: left 20 and right 80 give x = 50. Both button
    // messages are posted, so the release can already be queued if the control waits for it while
    // handling the press.
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    ::PostMessageW(tree, right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, right ? MK_RBUTTON : MK_LBUTTON, at);
    ::PostMessageW(tree, right ? WM_RBUTTONUP : WM_LBUTTONUP, 0, at);
}

} // namespace fxtest
