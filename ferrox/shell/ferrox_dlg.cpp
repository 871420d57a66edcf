/*
 * Runs the main window, which owns the server tree, the configuration editor and the monitor, and
 * serves the editor as its tree and its window. onInitDialog builds the controls, starts the
 * server and loads the last configuration; onCommand and onMessage then lead the operator's input
 * to the editor. Work for the window's thread is queued by post and carried out by runPosted in
 * short slices. refreshMonitor stops the running monitor task and starts one for the selected
 * item. stopServer takes all this down in a fixed order.
 */
#include "ferrox/shell/ferrox_dlg.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <cwchar>

#include "ferrox/shell/add_node_dlg.h"
#include "ferrox/shell/com_server.h"
#include "ferrox/shell/add_tag_dlg.h"
#include "ferrox/shell/monitor_text.h"
#include "ferrox/shell/statistics_text.h"
#include "ferrox/modbus/link_statistics.h"
#include "ferrox/acquisition/diagnostic_leaves.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/shell/settings.h"
#include "ferrox/transport/modbus_port.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/configuration_state.h"
#include "fxl/opc/server/shutdown_notice.h"
#include "fxl/os/win32/local_time.h"
#include "fxl/os/win32/system_message.h"
#include "korvex/crash_dump.h"
#include "resources/ferrox_resource.h"
#include "ui/file_dialog.h"

namespace ferrox {
namespace {

using fxl::opc::address_space::AddressSpace;

constexpr const wchar_t* caption = L"Korvex.OPC";
constexpr int statusBarId = 0xE801;
constexpr UINT_PTR portStatusTimer = 0x5054;
constexpr UINT runPostedMessage = WM_APP + 1;
// Must differ from portStatusTimer, as WM_TIMER tells the two apart by their ids.
constexpr UINT_PTR runPostedTimer = 1;
// What the window does for posted tasks before it answers input again.
constexpr auto postedSlice = std::chrono::milliseconds(25);
constexpr auto shutdownNoticeLimit = std::chrono::seconds(1);
// After the four columns of name, protocol, type and value.
constexpr int monitorQualityColumn = 4;
constexpr int monitorTimeColumn = 5;

using config::imageNode;
using config::imageRoot;
using config::imageTag;
using config::imageWritableTag;

modbus::SetAsideRule setAsideRuleOf(const CAddNodeDlg& dialog)
{
    // A negative entry counts as 0; a plain cast would make -1 into 4294967295.
    return {static_cast<std::uint32_t>(std::max(0, dialog.setAsideAfter)),
            static_cast<std::uint32_t>(std::max(0, dialog.setAsideFor))};
}

HTREEITEM toTree(std::uintptr_t item)
{
    // The editor handles tree items as integers. toTree and toItem convert the same handle both
    // ways, and a null handle is 0.
    return reinterpret_cast<HTREEITEM>(item);
}

std::uintptr_t toItem(HTREEITEM item)
{
    return reinterpret_cast<std::uintptr_t>(item);
}

ui::FileDialogOptions configurationFiles(DWORD flags)
{
    return {L"Korvex.OPC configuration (*.koc)|*.koc||", L"koc", L"*.koc", flags};
}

RECT rectOf(int x, int y, int width, int height)
{
    return RECT{x, y, x + width, y + height};
}

void moveTo(HWND control, const RECT& r)
{
    if (control)
        ::MoveWindow(control, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
}

} // namespace

// The left group keeps its width of 270, so a wider window widens the monitor alone. For 800 by
// 600 the list is 479 wide and ends at 779, the status bar starts at y 580, and the progress bar
// runs from 514 to 714, 8 pixels before the cancel button at 722.
MainLayout mainLayout(int width, int height)
{
    MainLayout l{};
    l.overviewGroup = rectOf(11, 11, 270, height - 39);
    l.tree = rectOf(20, 29, 251, height - 68);
    l.monitorGroup = rectOf(290, 11, width - 300, height - 39);
    l.list = rectOf(300, 29, width - 321, height - 68);
    l.statusBar = rectOf(0, height - 20, width, 20);
    l.cancel = rectOf(width - 78, height - 19, 72, 18);
    l.progress = rectOf(width - 78 - 8 - 200, height - 17, 200, 14);
    const double w = width - 321;
    // The four widths take about 93 percent of the list: 479 gives 165, 104, 87 and 87, together
    // 443. The quality and time columns keep the widths from createControls.
    l.columnWidths[0] = static_cast<int>(w / 2.9);
    l.columnWidths[1] = static_cast<int>(w / 4.6);
    l.columnWidths[2] = static_cast<int>(w / 5.5);
    l.columnWidths[3] = static_cast<int>(w / 5.5);
    return l;
}

CFerroxDlg::CFerroxDlg(UINT activationMessage)
    : ui::Dialog(IDD_FERROX_DIALOG), activationMessage_(activationMessage)
{
    icon_ = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
    ktInitCreateDumpWhenException();
}

CFerroxDlg::~CFerroxDlg()
{
    stopServer();
    if (contextMenu_)
        ::DestroyMenu(contextMenu_);
    if (images_)
        ImageList_Destroy(images_);
}

void CFerroxDlg::showError(int code)
{
    const std::wstring text = config::errorMessage(code);
    ::MessageBoxW(hwnd(), text.c_str(), caption, MB_OK | MB_ICONERROR);
}

void CFerroxDlg::showErrorDetail(int, const std::wstring& detail)
{
    const std::wstring text = config::errorMessage(detail);
    ::MessageBoxW(hwnd(), text.c_str(), caption, MB_OK | MB_ICONERROR);
}

CFerroxDlg::Item CFerroxDlg::rootItem()
{
    return toItem(rootItem_);
}

CFerroxDlg::Item CFerroxDlg::selectedItem()
{
    return toItem(tree_.selected());
}

void CFerroxDlg::selectItem(Item item)
{
    tree_.select(toTree(item));
}

CFerroxDlg::Item CFerroxDlg::parentItem(Item item)
{
    return toItem(tree_.parent(toTree(item)));
}

std::vector<CFerroxDlg::Item> CFerroxDlg::childItems(Item item)
{
    std::vector<Item> items;
    for (HTREEITEM child : tree_.children(toTree(item)))
        items.push_back(toItem(child));
    return items;
}

std::wstring CFerroxDlg::itemLabel(Item item)
{
    return tree_.text(toTree(item));
}

CFerroxDlg::Item CFerroxDlg::insertItem(Item parent, const std::wstring& label, int image)
{
    const HTREEITEM under = toTree(parent);
    // Each item added below an expanded item costs the tree a new layout of all it shows: many
    // at once go below a collapsed one, which is expanded when they are all there.
    if (loading_ || (editor_ && editor_->isSeriesShown())) {
        // A parent is collapsed and noted at its first new child; later children find it in the
        // list and are just inserted.
        if (std::find(deferredExpand_.begin(), deferredExpand_.end(), under) == deferredExpand_.end()) {
            TreeView_Expand(tree_.hwnd(), under, TVE_COLLAPSE);
            deferredExpand_.push_back(under);
        }
        return toItem(tree_.insert(under, label, image));
    }
    const Item item = toItem(tree_.insert(under, label, image));
    // A single addition opens its parent at once, so that the new item can be seen.
    tree_.expand(under);
    return item;
}

void CFerroxDlg::expandDeferred()
{
    // In the order they were added to: parents before their children.
    for (HTREEITEM item : deferredExpand_)
        tree_.expand(item);
    deferredExpand_.clear();
}

void CFerroxDlg::setItemImage(Item item, int image)
{
    tree_.setImage(toTree(item), image);
}

void CFerroxDlg::deleteItem(Item item)
{
    // Forgotten before it is removed, so that expandDeferred does not use the handle of an item
    // that is gone.
    std::erase(deferredExpand_, toTree(item));
    tree_.remove(toTree(item));
}

void CFerroxDlg::redraw()
{
    ::InvalidateRect(tree_.hwnd(), nullptr, TRUE);
    ::UpdateWindow(tree_.hwnd());
}

void CFerroxDlg::showInvalidArgument()
{
    ::MessageBoxW(hwnd(), L"Encountered an improper argument.", caption, MB_OK | MB_ICONERROR);
}

void CFerroxDlg::showFileError(const std::wstring& path, std::uint32_t systemError)
{
    const std::wstring text = path + L"\n" + fxl::os::win32::getSystemMessage(0, systemError);
    ::MessageBoxW(hwnd(), text.c_str(), caption, MB_OK | MB_ICONERROR);
}

void CFerroxDlg::showNotice(const std::wstring& text)
{
    ::MessageBoxW(hwnd(), text.c_str(), caption, MB_OK | MB_ICONWARNING);
}

void CFerroxDlg::setWaitCursor(bool on)
{
    // SetCursor gives back the cursor it replaces, which is kept for the matching call with false;
    // the arrow stands in when there was none. The calls must come in pairs: a second true would
    // keep the wait cursor as the previous one.
    if (on)
        previousCursor_ = ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
    else
        ::SetCursor(previousCursor_ ? previousCursor_ : ::LoadCursorW(nullptr, IDC_ARROW));
}

void CFerroxDlg::enableConfigurationCommands(bool, bool save)
{
    // Open stays offered: it asks about unsaved changes and replaces the configuration.
    ::EnableMenuItem(menu_, ID_FILE_SAVE, MF_BYCOMMAND | (save ? MF_ENABLED : MF_GRAYED));
}

void CFerroxDlg::modifiedChanged(bool)
{
    showTitle();
}

void CFerroxDlg::showTitle()
{
    std::wstring title = caption;
    if (!currentPath_.empty()) {
        // Just the file name is shown: C:\plant\line1.koc with unsaved changes adds " - line1.koc
        // *" to the caption. A path without a slash is taken whole.
        const std::size_t slash = currentPath_.find_last_of(L"\\/");
        title += L" - " + currentPath_.substr(slash == std::wstring::npos ? 0 : slash + 1);
    }
    if (editor_ && editor_->isModified())
        title += L" *";
    ::SetWindowTextW(hwnd(), title.c_str());
}

void CFerroxDlg::showProgress(bool visible)
{
    // A series has ended.
    if (!visible)
        expandDeferred();
    for (HWND control : {progress_, item(IDC_SERIES_CANCEL)}) {
        // Raised above the status bar, on which mainLayout places both controls.
        if (visible)
            ::SetWindowPos(control, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ::ShowWindow(control, visible ? SW_SHOW : SW_HIDE);
    }
    // The monitor waited for the series' tags.
    if (!visible)
        refreshMonitor();
}

void CFerroxDlg::setProgress(int position)
{
    ::SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CFerroxDlg::post(std::function<void()> task)
{
    // At most one run is pending, so a burst of tasks does not flood the message queue.
    // runScheduled_ changes under the same lock as the queue: a task added during a run is either
    // taken by the runs under way or schedules a new one.
    bool schedule = false;
    {
        std::lock_guard lock(postedLock_);
        posted_.push_back(std::move(task));
        schedule = !runScheduled_;
        runScheduled_ = true;
    }
    if (schedule)
        ::PostMessageW(hwnd(), runPostedMessage, 0, 0);
}

void CFerroxDlg::runPosted()
{
    // A series posts a task per tag: the tree is drawn once per slice, not once per tag.
    ::SendMessageW(tree_.hwnd(), WM_SETREDRAW, FALSE, 0);
    // The time is looked at between tasks and a task is never cut short, so one long task can
    // overrun the 25 ms.
    const auto until = std::chrono::steady_clock::now() + postedSlice;
    bool more = true;
    while (more && std::chrono::steady_clock::now() < until) {
        std::function<void()> task;
        {
            std::lock_guard lock(postedLock_);
            if (posted_.empty()) {
                runScheduled_ = false;
                more = false;
                break;
            }
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        // Run without the lock, so that the task may call post itself.
        task();
    }
    ::SendMessageW(tree_.hwnd(), WM_SETREDRAW, TRUE, 0);
    ::InvalidateRect(tree_.hwnd(), nullptr, FALSE);
    // The rest after the input that came meanwhile: a timer's message comes after input, a
    // posted one before it.
    if (more)
        ::SetTimer(hwnd(), runPostedTimer, 1, nullptr);
}

BOOL CFerroxDlg::onInitDialog()
{
    ::SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    menu_ = ::LoadMenuW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MENU));
    ::SetMenu(hwnd(), menu_);
    contextMenu_ = ::CreatePopupMenu();
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_ADD_NODE, L"Add node");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_EDIT_NODE, L"Edit node");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_ADD_TAGS, L"Add tag(s)");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_DELETE, L"Delete item");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_RESET_COUNTERS, L"Reset counters");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_FRAME_LOG, L"Frame log");
    // The editor made in startServer works on the tree, so the controls and the root item come
    // first.
    createControls();

    // Clients are served from here on, but hear of the configuration only once it is loaded.
    fxl::opc::setConfigurationLoaded(false);
    startServer();
    ::SetTimer(hwnd(), portStatusTimer, 1000, nullptr);
    tree_.select(rootItem_);
    loadLastConfiguration();
    // Set even when no file was loaded: there is then nothing more to wait for.
    fxl::opc::setConfigurationLoaded(true);
    return TRUE;
}

void CFerroxDlg::createControls()
{
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    images_ = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 4);
    // The place in this list is the index of the image, so the order must agree with
    // config::imageRoot, config::imageNode and the other image numbers used for tree items and
    // list rows.
    for (int id : {IDB_ROOT, IDB_NODE, IDB_TAG, IDB_TAG_WRITABLE, IDB_NODE_UNAVAILABLE, IDB_NODE_ASIDE}) {
        HBITMAP bitmap = static_cast<HBITMAP>(::LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
        // Black pixels become transparent. The image list keeps its own copy, so the bitmap is
        // deleted afterwards.
        ImageList_AddMasked(images_, bitmap, RGB(0, 0, 0));
        ::DeleteObject(bitmap);
    }
    tree_ = ui::TreeView(item(IDC_TREE));
    tree_.trackClicks();
    tree_.setImageList(images_);
    rootItem_ = tree_.insert(TVI_ROOT, caption, imageRoot);

    list_ = ui::ListView(item(IDC_LIST));
    list_.setExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    list_.setSmallImageList(images_);
    list_.addColumn(0, L"Name", 150);
    list_.addColumn(1, L"Protocol", 80);
    list_.addColumn(2, L"Type", 75);
    list_.addColumn(3, L"Value", 100);
    list_.addColumn(monitorQualityColumn, L"Quality", 150);
    list_.addColumn(monitorTimeColumn, L"Time", 150);

    statusBar_.create(hwnd(), statusBarId);
    wchar_t status[64] = {};
    ::LoadStringW(instance, IDS_STATUS, status, 64);
    // statusText_ stays the plain text on which portStatusText builds, while shownStatus_ is what
    // the bar shows now.
    statusText_ = status;
    shownStatus_ = statusText_;
    statusBar_.setText(0, shownStatus_);
    progress_ = item(IDC_PROGRESS);
    ::SendMessageW(progress_, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    ::ShowWindow(progress_, SW_HIDE);
    RECT client;
    ::GetClientRect(hwnd(), &client);
    // The first layout is made by hand, once the controls that it moves are set.
    layout(client.right, client.bottom);
}

void CFerroxDlg::layout(int width, int height)
{
    const MainLayout l = mainLayout(width, height);
    moveTo(item(IDC_GROUP_OVERVIEW), l.overviewGroup);
    moveTo(item(IDC_TREE), l.tree);
    moveTo(item(IDC_GROUP_MONITOR), l.monitorGroup);
    moveTo(item(IDC_LIST), l.list);
    // The list view and the status bar are set up by createControls; a WM_SIZE before that passes
    // over them.
    if (list_.hwnd())
        for (int c = 0; c < 4; ++c)
            list_.setColumnWidth(c, l.columnWidths[c]);
    if (statusBar_.hwnd()) {
        statusBar_.move(l.statusBar.left, l.statusBar.top, width, 20);
        const int edges[] = {width};
        statusBar_.setPanes(edges, 1);
    }
    moveTo(progress_, l.progress);
    moveTo(item(IDC_SERIES_CANCEL), l.cancel);
}

bool CFerroxDlg::onCommand(int id, int, HWND)
{
    switch (id) {
    case ID_FILE_NEW: newConfiguration(); return true;
    case ID_FILE_OPEN: openConfiguration(); return true;
    case ID_FILE_SAVE: saveConfiguration(); return true;
    case ID_FILE_ALWAYS_LOAD_LAST: toggleAlwaysLoadLast(); return true;
    case ID_FILE_EXIT: exitCommand(); return true;
    case ID_VIEW_HIDE: ::ShowWindow(hwnd(), SW_HIDE); return true;
    // These commands can change the tree or a node's settings, so the monitor is started afresh
    // after them, even when the dialog was cancelled.
    case ID_TREE_ADD_NODE: addNodeCommand(); refreshMonitor(); return true;
    case ID_TREE_ADD_TAGS: addTagsCommand(); refreshMonitor(); return true;
    case ID_TREE_EDIT_NODE: editNodeCommand(); refreshMonitor(); return true;
    case ID_TREE_DELETE: deleteCommand(); refreshMonitor(); return true;
    case ID_TREE_RESET_COUNTERS: resetCounters(); return true;
    case ID_TREE_FRAME_LOG: toggleFrameLog(); return true;
    case IDC_SERIES_CANCEL: editor_->stopSeries(); refreshMonitor(); return true;
    // Enter and Escape do not end the program; closing the window does, with its question.
    case IDOK:
    case IDCANCEL: return true;
    default: return false;
    }
}

bool CFerroxDlg::onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    // The answer is the message's own number, so a sender can tell this window from others. A
    // number of 0 is left out because that is WM_NULL, which has no such meaning.
    if (message == activationMessage_ && activationMessage_ != 0) {
        result = static_cast<INT_PTR>(activationMessage_);
        return true;
    }
    switch (message) {
    case runPostedMessage:
        runPosted();
        result = 0;
        return true;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_TREE && (header->code == NM_CLICK || header->code == NM_RCLICK)) {
            onTreeClick(header->code == NM_RCLICK);
            result = 0;
            return true;
        }
        return false;
    }
    case WM_TIMER:
        // A window timer repeats, so it is stopped first; runPosted sets it again when tasks are
        // left.
        if (wParam == runPostedTimer) {
            ::KillTimer(hwnd(), runPostedTimer);
            runPosted();
        } else if (wParam == portStatusTimer) {
            showPortStatus();
        } else {
            return false;
        }
        result = 0;
        return true;
    case WM_SIZE:
        layout(LOWORD(lParam), HIWORD(lParam));
        result = 0;
        return true;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        info->ptMinTrackSize.x = minimumTrackSize.cx;
        info->ptMinTrackSize.y = minimumTrackSize.cy;
        result = 0;
        return true;
    }
    case WM_PAINT: {
        // The window is painted here just while minimised, with its icon in the middle; otherwise
        // the dialog's own painting goes on.
        if (!::IsIconic(hwnd()))
            return false;
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(hwnd(), &ps);
        ::SendMessageW(hwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        RECT client;
        ::GetClientRect(hwnd(), &client);
        const int x = (client.right - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.bottom - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        ::DrawIcon(dc, x, y, icon_);
        ::EndPaint(hwnd(), &ps);
        result = 0;
        return true;
    }
    case WM_QUERYDRAGICON:
        result = reinterpret_cast<INT_PTR>(icon_);
        return true;
    case WM_CLOSE:
        onClose();
        result = 0;
        return true;
    default:
        (void)wParam;
        return false;
    }
}

void CFerroxDlg::showPortStatus()
{
    // The server tree is gone after stopServer, while a timer message already queued may still
    // arrive.
    if (!serverTree_ || !statusBar_.hwnd())
        return;
    if (editor_)
        editor_->refreshNodeImages();
    std::wstring text = portStatusText(statusText_, serverTree_->lostPorts());
    // This runs each second; the bar is written just when the text differs, which spares needless
    // redraws.
    if (text != shownStatus_) {
        shownStatus_ = std::move(text);
        statusBar_.setText(0, shownStatus_);
    }
}

void CFerroxDlg::onDestroy()
{
    ::KillTimer(hwnd(), portStatusTimer);
    // Clients hear of the end while the server still answers them.
    fxl::opc::notifyShutdown(L"Korvex.OPC is shutting down.", shutdownNoticeLimit);
    stopServer();
}

void CFerroxDlg::startServer()
{
    // The address space is ready before COM can bring any client in; polling answers start
    // before the class object is registered, requests after it.
    serverTree_ = std::make_unique<config::CServerTree>(prepareServerKind());
    // The editor takes the tree and the window as two interfaces, and this object is both.
    config::TreeControl& tree = *this;
    config::EditorWindow& window = *this;
    editor_ = std::make_unique<config::ConfigEditor>(*serverTree_, tree, window);
    serverTree_->startResponseThread();
    // Without a server kind no class object is registered and no request thread starts; the editor
    // and the response thread are there all the same.
    if (fxl::opc::ServerKind* kind = serverTree_->serverKind()) {
        registerClassObject(*kind);
        serverTree_->startRequestThread();
    }
}

void CFerroxDlg::stopServer()
{
    // onDestroy and the destructor both come here, and the second call finds nothing left to do.
    if (!serverTree_)
        return;
    // What uses the server tree stops first: its threads, the monitor task and a running series.
    // Then the class object is revoked while the tree, which owns the kind, still exists, and the
    // editor goes before the tree it was made with.
    serverTree_->stopThreads();
    monitor_.stop();
    editor_->stopSeries();
    if (fxl::opc::ServerKind* kind = serverTree_->serverKind())
        endedInOrder_ = revokeClassObject(*kind);
    editor_.reset();
    serverTree_.reset();
    // Tasks still waiting may refer to the editor or the tree just destroyed, so they are dropped
    // without being run.
    std::lock_guard lock(postedLock_);
    posted_.clear();
}

void CFerroxDlg::onTreeClick(bool right)
{
    // Where the click was, even when the cursor has moved on since.
    HTREEITEM hit = tree_.itemAt(tree_.lastClick());
    if (!hit)
        return;
    // The clicked item is selected first, because the menu's commands and the monitor act on the
    // selection.
    tree_.select(hit);
    const std::wstring id = editor_->getItemId(toItem(hit));
    if (right) {
        // Nodes and tags can be added below a branch alone. The root can be neither edited nor
        // deleted, the counters need an item with diagnostics, and the frame log needs one with a
        // port.
        const bool branch = AddressSpace::getInstance().isExistBranch(id);
        const UINT adding = MF_BYCOMMAND | (branch ? MF_ENABLED : MF_GRAYED);
        ::EnableMenuItem(contextMenu_, ID_TREE_ADD_NODE, adding);
        ::EnableMenuItem(contextMenu_, ID_TREE_ADD_TAGS, adding);
        ::EnableMenuItem(contextMenu_, ID_TREE_EDIT_NODE,
                         MF_BYCOMMAND | (branch && hit != rootItem_ ? MF_ENABLED : MF_GRAYED));
        ::EnableMenuItem(contextMenu_, ID_TREE_DELETE, MF_BYCOMMAND | (hit == rootItem_ ? MF_GRAYED : MF_ENABLED));
        ::EnableMenuItem(contextMenu_, ID_TREE_RESET_COUNTERS,
                         MF_BYCOMMAND | (serverTree_->nodeDiagnostics(id) ? MF_ENABLED : MF_GRAYED));
        const auto port = serverTree_->portOf(id);
        ::EnableMenuItem(contextMenu_, ID_TREE_FRAME_LOG, MF_BYCOMMAND | (port ? MF_ENABLED : MF_GRAYED));
        ::CheckMenuItem(contextMenu_, ID_TREE_FRAME_LOG,
                        MF_BYCOMMAND | (port && port->frameLog() ? MF_CHECKED : MF_UNCHECKED));
        POINT cursor;
        ::GetCursorPos(&cursor);
        // The monitor shows what the menu's commands act on.
        refreshMonitor();
        ::TrackPopupMenu(contextMenu_, TPM_LEFTALIGN | TPM_LEFTBUTTON, cursor.x, cursor.y, 0, hwnd(), nullptr);
        return;
    }
    setWaitCursor(true);
    refreshMonitor();
    setWaitCursor(false);
}

void CFerroxDlg::refreshMonitor()
{
    if (!editor_)
        return;
    // The old task writes to the same list, so it is stopped before the list or the title changes.
    monitor_.stop();
    HTREEITEM selected = tree_.selected();
    if (!selected) {
        selected = rootItem_;
        tree_.select(selected);
    }
    const std::wstring id = editor_->getItemId(toItem(selected));
    showMonitorTitle(id);
    monitorIds_ = monitorTagsOf(id);
    // While a series runs, startMonitor starts nothing, so the list is cleared here. showProgress
    // calls this method again when the series has ended.
    if (editor_->isSeriesShown())
        list_.clear();
    startMonitor(id);
}

void CFerroxDlg::startMonitor(const std::wstring& selectedId)
{
    if (monitorPeriod_ == 0 || editor_->isSeriesShown())
        return;
    // The task gets its own copies of the ids and the selected id, so a later refresh cannot
    // change them under it.
    monitor_.start([this, ids = monitorIds_, selectedId](std::stop_token stop) {
        runMonitor(stop, ids, selectedId);
    });
}

// Fills the list once, then rewrites values, quality and times each period until a stop is asked
// for. A tag's row is its index in ids, and the statistics follow below the tags. The stop is
// tested before each tag, so that a long list does not hold up the next selection.
void CFerroxDlg::runMonitor(std::stop_token stop, std::vector<std::wstring> ids, std::wstring selectedId)
{
    ::ShowWindow(list_.hwnd(), SW_HIDE);
    list_.clear();
    ::ShowWindow(list_.hwnd(), SW_SHOW);
    const auto diagnostics = serverTree_->nodeDiagnostics(selectedId);
    // An item without tags, such as an empty node, gets one row with its id and protocol. Without
    // diagnostics there is nothing to refresh, and the task ends.
    if (ids.empty()) {
        list_.insertRow(0, selectedId, imageNode);
        list_.setText(0, 1, serverTree_->getProtocolText(selectedId));
        if (!diagnostics)
            return;
    }
    for (std::size_t i = 0; i < ids.size() && !stop.stop_requested(); ++i) {
        const std::wstring& id = ids[i];
        const auto leaf = AddressSpace::getInstance().findLeaf(id);
        // A tag that has left the address space in the meantime has no leaf and is shown as not
        // writable.
        const bool writable = leaf && (leaf->getAccessRights() & OPC_WRITEABLE);
        const int row = static_cast<int>(i);
        list_.insertRow(row, shortName(id), writable ? imageWritableTag : imageTag);
        list_.setText(row, 1, serverTree_->getProtocolText(id));
        list_.setText(row, 2, typeText(id));
        list_.setText(row, 3, monitorValueText(id));
        showQualityAndTime(row, id);
    }
    // Row 0 is in use even without tags: no tags put the statistics at row 1, three tags at row 3.
    const int statisticsRow = std::max<int>(1, static_cast<int>(ids.size()));
    const auto port = serverTree_->portOf(selectedId);
    showStatistics(statisticsRow, diagnostics.get(), port.get(), true);
    const auto period = std::chrono::milliseconds(monitorPeriod_);
    while (config::pauseFor(stop, period)) {
        for (std::size_t i = 0; i < ids.size() && !stop.stop_requested(); ++i) {
            list_.setText(static_cast<int>(i), 3, monitorValueText(ids[i]));
            showQualityAndTime(static_cast<int>(i), ids[i]);
        }
        showStatistics(statisticsRow, diagnostics.get(), port.get(), false);
    }
}

void CFerroxDlg::showQualityAndTime(int row, const std::wstring& id)
{
    list_.setText(row, monitorQualityColumn, monitorQualityText(id));
    list_.setText(row, monitorTimeColumn, monitorTimeText(id));
}

void CFerroxDlg::showStatistics(int firstRow, const modbus::NodeDiagnostics* diagnostics, const modbus::ModbusPort* port,
                                bool insert)
{
    if (!diagnostics)
        return;
    // The log is held here because toggleFrameLog can take it from the port while the monitor task
    // runs.
    const auto log = port ? port->frameLog() : nullptr;
    const auto rows = statisticsRows(diagnostics->statistics.snapshot(), diagnostics->setAside.isSetAside(),
                                     [](auto time) { return fxl::os::win32::localTimeText(time); },
                                     log ? log->path().wstring() : std::wstring());
    // The exception codes seen may add rows between two refreshes.
    const int shown = list_.rowCount() - firstRow;
    // Rows already there are overwritten and missing ones inserted: with firstRow 3 and 10 rows
    // shown, 12 new rows rewrite 3 to 12 and insert 13 and 14.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int row = firstRow + static_cast<int>(i);
        if (insert || static_cast<int>(i) >= shown)
            list_.insertRow(row, rows[i].name, imageNode);
        else
            list_.setText(row, 0, rows[i].name);
        list_.setText(row, 3, rows[i].value);
    }
    // Rows left over are deleted at one fixed index, because those below move up: with firstRow 3,
    // 8 new rows where 10 were shown delete row 11 twice.
    for (int extra = shown - static_cast<int>(rows.size()); !insert && extra > 0; --extra)
        list_.deleteRow(firstRow + static_cast<int>(rows.size()));
}

void CFerroxDlg::toggleFrameLog()
{
    const std::wstring id = editor_->getItemId(toItem(tree_.selected()));
    const auto port = serverTree_->portOf(id);
    if (!port)
        return;
    // The command is a switch: a port that has a log loses it.
    if (port->frameLog()) {
        port->setFrameLog(nullptr);
        return;
    }
    // The log is tested before the port gets it, so a file that cannot be written leaves the port
    // without a log and the operator with a message.
    auto log = std::make_shared<modbus::FrameLog>(modbus::frameLogPath(currentPath_, modbus::lineBranchName(*port)));
    if (!log->isOpen()) {
        showErrorDetail(config::resultFailed, L"The frame log " + log->path().wstring() + L" cannot be written.");
        return;
    }
    port->setFrameLog(std::move(log));
}

void CFerroxDlg::resetCounters()
{
    const std::wstring id = editor_->getItemId(toItem(tree_.selected()));
    if (const auto diagnostics = serverTree_->nodeDiagnostics(id))
        diagnostics->statistics.reset();
}

bool CFerroxDlg::replaceConfiguration(const std::wstring& path)
{
    // Drawn once when all of it is there.
    ::SendMessageW(tree_.hwnd(), WM_SETREDRAW, FALSE, 0);
    // While this is set, insertItem leaves parents collapsed. It is reset before expandDeferred
    // opens them, still with drawing off.
    loading_ = true;
    const bool replaced = editor_->replaceConfiguration(path);
    loading_ = false;
    expandDeferred();
    ::SendMessageW(tree_.hwnd(), WM_SETREDRAW, TRUE, 0);
    redraw();
    return replaced;
}

void CFerroxDlg::newConfiguration()
{
    // The argument is false because the program goes on: the current file is not stored as the
    // last one.
    if (!mayDropChanges(false))
        return;
    editor_->clearConfiguration();
    currentPath_.clear();
    showTitle();
    refreshMonitor();
}

void CFerroxDlg::openConfiguration()
{
    if (!mayDropChanges(false))
        return;
    const auto path =
        ui::askOpenFileName(hwnd(), configurationFiles(OFN_HIDEREADONLY | OFN_NOREADONLYRETURN | OFN_LONGNAMES));
    if (!path)
        return;
    // When the file is not taken over, the path stays that of the earlier configuration.
    if (replaceConfiguration(*path))
        currentPath_ = *path;
    showTitle();
    refreshMonitor();
}

bool CFerroxDlg::saveConfiguration()
{
    // The name is asked for at each save. False means cancelled or not written, and mayDropChanges
    // then stops what was about to follow.
    const auto path = ui::askSaveFileName(hwnd(), configurationFiles(OFN_OVERWRITEPROMPT | OFN_LONGNAMES));
    if (!path || !editor_->saveConfiguration(*path))
        return false;
    storeLastConfiguration(*path);
    currentPath_ = *path;
    showTitle();
    return true;
}

// True means that the caller may go on. No gives up the changes; Yes goes on just after a
// successful save, which stores the last file itself.
bool CFerroxDlg::mayDropChanges(bool ending)
{
    if (editor_ && editor_->isModified()) {
        const int answer = ::MessageBoxW(hwnd(), L"Save changes?", caption, MB_YESNOCANCEL | MB_ICONQUESTION);
        if (answer == IDCANCEL)
            return false;
        // A save that did not happen keeps the changes, and the window, as they are.
        if (answer == IDYES)
            return saveConfiguration();
    }
    // The file in use is the one to load next time.
    if (ending && !currentPath_.empty())
        storeLastConfiguration(currentPath_);
    return true;
}

void CFerroxDlg::exitCommand()
{
    if (mayDropChanges(true))
        ::PostQuitMessage(static_cast<int>(exitCode));
}

void CFerroxDlg::showAlwaysLoadLast()
{
    ::CheckMenuItem(menu_, ID_FILE_ALWAYS_LOAD_LAST, MF_BYCOMMAND | (alwaysLoadLast_ ? MF_CHECKED : MF_UNCHECKED));
}

void CFerroxDlg::toggleAlwaysLoadLast()
{
    alwaysLoadLast_ = !alwaysLoadLast_;
    showAlwaysLoadLast();
    // Stored at once, so the choice does not depend on how the program ends.
    storeAlwaysLoadLast(alwaysLoadLast_);
}

void CFerroxDlg::loadLastConfiguration()
{
    const StoredSettings settings = readSettings();
    // With nothing stored, the member and the menu keep their initial state and no file is loaded.
    if (!settings.alwaysLoadLast)
        return;
    alwaysLoadLast_ = *settings.alwaysLoadLast;
    showAlwaysLoadLast();
    if (alwaysLoadLast_ && settings.lastConfiguration) {
        // A file that could not be loaded does not become the current one, and the title then
        // shows no name.
        if (replaceConfiguration(*settings.lastConfiguration))
            currentPath_ = *settings.lastConfiguration;
        showTitle();
    }
}

void CFerroxDlg::onClose()
{
    if (mayDropChanges(true))
        endDialog(IDCANCEL);
}

namespace {

// Whether the operator takes a node whose port cannot be opened now.
bool keepUnopened(HWND owner, const std::wstring& portName, std::uint32_t openError, bool editing)
{
    std::wstring text = config::portUnavailableText(portName, openError);
    text += editing ? L"\n\nApply the settings anyway?" : L"\n\nAdd the node anyway?";
    text += L" It keeps its settings, its tags have bad quality until the port opens, and the port is tried "
            L"again.";
    // No is the default button, so that Enter alone does not accept a port that cannot be opened.
    return ::MessageBoxW(owner, text.c_str(), caption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

} // namespace

void CFerroxDlg::addNodeCommand()
{
    CAddNodeDlg dialog;
    dialog.apply = [this](const CAddNodeDlg& d) {
        switch (d.protocol) {
        case CAddNodeDlg::modbusRtu: {
            // The port is first tried with refuse. A failure with openError still 0 has another
            // cause and keeps the dialog open. A port that cannot be opened leads to the question,
            // and Yes repeats the call with keep, which accepts the port unopened.
            std::uint32_t openError = 0;
            if (editor_->addRtuNode(d.name, d.port, d.speed, d.slave, d.simulate, setAsideRuleOf(d),
                                    config::UnopenedPort::refuse, &openError) != 0)
                return true;
            if (openError == 0 || !keepUnopened(d.hwnd(), d.port, openError, false))
                return false;
            return editor_->addRtuNode(d.name, d.port, d.speed, d.slave, d.simulate, setAsideRuleOf(d),
                                       config::UnopenedPort::keep) != 0;
        }
        case CAddNodeDlg::modbusTcp:
            return editor_->addTcpNode(d.name, d.ipAddress, d.tcpPort, d.slave, d.simulate, setAsideRuleOf(d)) != 0;
        default:
            return editor_->addEmptyNode(d.name, d.simulate) != 0;
        }
    };
    dialog.runModal(hwnd());
}

void CFerroxDlg::editNodeCommand()
{
    const HTREEITEM selected = tree_.selected();
    if (!selected || selected == rootItem_)
        return;
    // An item without a node record cannot be edited.
    const config::RecordPtr node = serverTree_->nodeRecord(editor_->getItemId(toItem(selected)));
    if (!node)
        return;
    CAddNodeDlg::Settings settings;
    settings.name = shortName(node->itemId);
    settings.slave = node->slave;
    settings.simulate = node->simulate != 0;
    // The protocol is taken from the port; a node without one is shown as an empty node, and its
    // connection fields keep their defaults.
    if (node->port && node->port->getProtocol() == modbus::protocolRtu) {
        settings.protocol = CAddNodeDlg::modbusRtu;
        settings.port = node->port->getPortName();
        settings.speed = static_cast<int>(node->port->getBaudRate());
    } else if (node->port && node->port->getProtocol() == modbus::protocolTcp) {
        settings.protocol = CAddNodeDlg::modbusTcp;
        settings.ipAddress = node->port->getIpAddress();
        settings.tcpPort = node->port->getTcpPort();
    } else {
        settings.protocol = CAddNodeDlg::emptyNode;
    }
    // Without diagnostics the defaults of 3 time-outs and 10 seconds stay.
    if (node->diagnostics) {
        const modbus::SetAsideRule rule = node->diagnostics->setAside.rule();
        settings.setAsideAfter = static_cast<int>(rule.afterTimeouts);
        settings.setAsideFor = static_cast<int>(rule.seconds);
    }
    CAddNodeDlg dialog(settings);
    // Captured by value, so each OK edits the node that was selected at the start.
    const Item item = toItem(selected);
    dialog.apply = [this, item](const CAddNodeDlg& d) {
        switch (d.protocol) {
        case CAddNodeDlg::modbusRtu: {
            // The same two steps as in addNodeCommand, with the item to change given and its name
            // left as it is.
            std::uint32_t openError = 0;
            const modbus::SetAsideRule rule = setAsideRuleOf(d);
            if (editor_->editRtuNode(item, d.port, d.speed, d.slave, d.simulate, config::UnopenedPort::refuse,
                                     &openError, &rule))
                return true;
            if (openError == 0 || !keepUnopened(d.hwnd(), d.port, openError, true))
                return false;
            return editor_->editRtuNode(item, d.port, d.speed, d.slave, d.simulate, config::UnopenedPort::keep,
                                        nullptr, &rule);
        }
        case CAddNodeDlg::modbusTcp: {
            const modbus::SetAsideRule rule = setAsideRuleOf(d);
            return editor_->editTcpNode(item, d.ipAddress, d.tcpPort, d.slave, d.simulate, &rule);
        }
        default:
            return editor_->editEmptyNode(item, d.simulate);
        }
    };
    dialog.runModal(hwnd());
}

void CFerroxDlg::deleteCommand()
{
    const HTREEITEM selected = tree_.selected();
    if (!selected || selected == rootItem_)
        return;
    const std::wstring id = editor_->getItemId(toItem(selected));
    // The question is asked just for a branch with tags below it; a single tag or a node without
    // tags goes at once.
    if (AddressSpace::getInstance().isExistBranch(id)) {
        if (const std::size_t tags = serverTree_->tagCountBelow(id); tags > 0) {
            const std::wstring text = L"Delete the node " + id + L" with its " + std::to_wstring(tags) +
                                      (tags == 1 ? L" tag?" : L" tags?");
            if (::MessageBoxW(hwnd(), text.c_str(), caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
                return;
        }
    }
    editor_->deleteSelected();
}

void CFerroxDlg::showMonitorTitle(const std::wstring& id)
{
    std::wstring title = L" Server monitor ";
    // An empty id skips the lookup, and without a node record the plain title stays.
    if (const config::RecordPtr node = id.empty() ? nullptr : serverTree_->nodeRecord(id)) {
        NodeSettingsView view;
        view.name = id;
        view.protocol = node->protocol;
        view.slave = node->slave;
        view.simulate = node->simulate != 0;
        std::wstring port, ip;
        if (node->port) {
            port = node->port->getPortName();
            ip = node->port->getIpAddress();
            view.port = port;
            view.speed = node->port->getBaudRate();
            view.ipAddress = ip;
            view.tcpPort = node->port->getTcpPort();
            // Just an RTU port counts as unavailable when it is not open; for TCP this stays
            // unset.
            view.portUnavailable = node->port->getProtocol() == modbus::protocolRtu && !node->port->isOpen();
        }
        title = L" Server monitor - " + nodeSettingsText(view) + L" ";
    }
    setItemText(IDC_GROUP_MONITOR, title);
}

void CFerroxDlg::addTagsCommand()
{
    const std::wstring id = editor_->getItemId(toItem(tree_.selected()));
    // Protocol 0 stands for a node without a device, so the dialog then offers no Modbus object.
    CAddTagDlg dialog(serverTree_->getProtocol(id) == 0);
    if (dialog.runModal(hwnd()) != IDOK)
        return;
    // The dialog fills prefix, count and the start values for a series, but name and address for
    // one tag, so each branch reads its own members.
    if (dialog.multiple) {
        setWaitCursor(true);
        editor_->addTagSeries(dialog.prefix, dialog.dataType, dialog.count, dialog.startNumber, dialog.objectType,
                              dialog.startAddress, dialog.format);
        setWaitCursor(false);
        return;
    }
    // Every byte zero: the value field is read by the new tag's type, eight bytes for some.
    VARIANT zero{};
    zero.vt = VT_I4;
    editor_->addTag(dialog.name, dialog.dataType, zero, 64, dialog.objectType, dialog.address, 0, dialog.format);
}

std::vector<std::wstring> CFerroxDlg::monitorTagsOf(const std::wstring& id) const
{
    // A branch gives its child tags and a tag gives itself. An id that is neither gives an empty
    // list, for which runMonitor shows a single row.
    auto& space = AddressSpace::getInstance();
    std::vector<std::wstring> ids;
    if (space.isExistBranch(id))
        serverTree_->collectChildTagIds(id, ids);
    else if (space.isExistLeaf(id))
        ids.push_back(id);
    return ids;
}

} // namespace ferrox
