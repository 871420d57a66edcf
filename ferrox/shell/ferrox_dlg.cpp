#include "ferrox/shell/ferrox_dlg.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ferrox/shell/add_node_dlg.h"
#include "ferrox/shell/com_server.h"
#include "ferrox/shell/add_tag_dlg.h"
#include "ferrox/shell/monitor_text.h"
#include "ferrox/shell/settings.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/shutdown_notice.h"
#include "korvex/crash_dump.h"
#include "resources/ferrox_resource.h"
#include "ui/file_dialog.h"

namespace ferrox {
namespace {

using fxl::opc::address_space::AddressSpace;

constexpr const wchar_t* caption = L"Korvex.OPC";
constexpr int statusBarId = 0xE801;
constexpr auto shutdownNoticeLimit = std::chrono::seconds(1);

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

// Sleeps `period` unless a stop is requested first; false when it was.
bool pause(std::stop_token stop, std::chrono::milliseconds period)
{
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    return !wake.wait_for(held, stop, period, [] { return false; });
}

} // namespace

MainLayout mainLayout(int width, int height)
{
    MainLayout l{};
    l.overviewGroup = rectOf(11, 11, 270, height - 39);
    l.tree = rectOf(20, 29, 251, height - 68);
    l.monitorGroup = rectOf(290, 11, width - 300, height - 39);
    l.list = rectOf(300, 29, width - 321, height - 68);
    l.statusBar = rectOf(0, height - 20, width, 20);
    const double w = width - 321;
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
    monitor_.stop();
    if (contextMenu_)
        ::DestroyMenu(contextMenu_);
    if (images_)
        ImageList_Destroy(images_);
}

void CFerroxDlg::showError(int code) const
{
    const std::wstring text = config::errorMessage(code);
    ::MessageBoxW(hwnd(), text.c_str(), caption, MB_OK | MB_ICONERROR);
}

std::wstring CFerroxDlg::getItemId(HTREEITEM item) const
{
    std::wstring id;
    const std::wstring delimiter = AddressSpace::getInstance().getDelimiter();
    for (HTREEITEM i = item; i && i != rootItem_; i = tree_.parent(i))
        id = id.empty() ? tree_.text(i) : tree_.text(i) + delimiter + id;
    return id;
}

BOOL CFerroxDlg::onInitDialog()
{
    ::SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    menu_ = ::LoadMenuW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MENU));
    ::SetMenu(hwnd(), menu_);
    contextMenu_ = ::CreatePopupMenu();
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_ADD_NODE, L"Add node");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_ADD_TAGS, L"Add tag(s)");
    ::AppendMenuW(contextMenu_, MF_STRING, ID_TREE_DELETE, L"Delete item");
    createControls();

    startServer();
    tree_.select(rootItem_);
    loadLastConfiguration();
    return TRUE;
}

void CFerroxDlg::createControls()
{
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    images_ = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 4);
    for (int id : {IDB_ROOT, IDB_NODE, IDB_TAG, IDB_TAG_WRITABLE}) {
        HBITMAP bitmap = static_cast<HBITMAP>(::LoadImageW(instance, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
        ImageList_AddMasked(images_, bitmap, RGB(0, 0, 0));
        ::DeleteObject(bitmap);
    }
    tree_ = ui::TreeView(item(IDC_TREE));
    tree_.setImageList(images_);
    rootItem_ = tree_.insert(TVI_ROOT, caption, imageRoot);

    list_ = ui::ListView(item(IDC_LIST));
    list_.setExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    list_.setSmallImageList(images_);
    list_.addColumn(0, L"Name", 150);
    list_.addColumn(1, L"Protocol", 80);
    list_.addColumn(2, L"Type", 75);
    list_.addColumn(3, L"Value", 100);

    statusBar_.create(hwnd(), statusBarId);
    wchar_t status[64] = {};
    ::LoadStringW(instance, IDS_STATUS, status, 64);
    statusBar_.setText(0, status);
    RECT client;
    ::GetClientRect(hwnd(), &client);
    layout(client.right, client.bottom);

    progress_ = item(IDC_PROGRESS);
    ::SendMessageW(progress_, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    ::ShowWindow(progress_, SW_HIDE);
}

void CFerroxDlg::layout(int width, int height)
{
    const MainLayout l = mainLayout(width, height);
    moveTo(item(IDC_GROUP_OVERVIEW), l.overviewGroup);
    moveTo(item(IDC_TREE), l.tree);
    moveTo(item(IDC_GROUP_MONITOR), l.monitorGroup);
    moveTo(item(IDC_LIST), l.list);
    if (list_.hwnd())
        for (int c = 0; c < 4; ++c)
            list_.setColumnWidth(c, l.columnWidths[c]);
    if (statusBar_.hwnd()) {
        statusBar_.move(l.statusBar.left, l.statusBar.top, width, 20);
        const int edges[] = {width};
        statusBar_.setPanes(edges, 1);
    }
}

bool CFerroxDlg::onCommand(int id, int, HWND)
{
    switch (id) {
    case ID_FILE_OPEN: openConfiguration(); return true;
    case ID_FILE_SAVE: saveConfiguration(); return true;
    case ID_FILE_ALWAYS_LOAD_LAST: toggleAlwaysLoadLast(); return true;
    case ID_FILE_EXIT: ::PostQuitMessage(static_cast<int>(exitCode)); return true;
    case ID_VIEW_HIDE: ::ShowWindow(hwnd(), SW_HIDE); return true;
    case ID_TREE_ADD_NODE: addNodeCommand(); return true;
    case ID_TREE_ADD_TAGS: addTagsCommand(); return true;
    case ID_TREE_DELETE: deleteCommand(); return true;
    // Enter and Escape do not end the program; closing the window does, with its question.
    case IDOK:
    case IDCANCEL: return true;
    default: return false;
    }
}

bool CFerroxDlg::onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result)
{
    if (message == activationMessage_ && activationMessage_ != 0) {
        result = static_cast<INT_PTR>(activationMessage_);
        return true;
    }
    switch (message) {
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom == IDC_TREE && (header->code == NM_CLICK || header->code == NM_RCLICK)) {
            onTreeClick(header->code == NM_RCLICK);
            result = 0;
            return true;
        }
        return false;
    }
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

void CFerroxDlg::onDestroy()
{
    // Clients hear of the end while the server still answers them.
    fxl::opc::notifyShutdown(L"Korvex.OPC is shutting down.", shutdownNoticeLimit);
    stopServer();
}

void CFerroxDlg::startServer()
{
    // The address space is ready before COM can bring any client in; polling answers start
    // before the class object is registered, requests after it.
    serverTree_ = std::make_unique<config::CServerTree>(prepareServerKind());
    serverTree_->startResponseThread();
    if (fxl::opc::ServerKind* kind = serverTree_->serverKind()) {
        registerClassObject(*kind);
        serverTree_->startRequestThread();
    }
}

void CFerroxDlg::stopServer()
{
    if (!serverTree_)
        return;
    serverTree_->stopThreads();
    monitor_.stop();
    if (fxl::opc::ServerKind* kind = serverTree_->serverKind())
        revokeClassObject(*kind);
    serverTree_.reset();
}

void CFerroxDlg::onTreeClick(bool right)
{
    POINT cursor;
    ::GetCursorPos(&cursor);
    HTREEITEM hit = tree_.itemAtScreenPoint(cursor);
    if (!hit)
        return;
    tree_.select(hit);
    const std::wstring id = getItemId(hit);
    if (right) {
        const bool branch = AddressSpace::getInstance().isExistBranch(id);
        const UINT adding = MF_BYCOMMAND | (branch ? MF_ENABLED : MF_GRAYED);
        ::EnableMenuItem(contextMenu_, ID_TREE_ADD_NODE, adding);
        ::EnableMenuItem(contextMenu_, ID_TREE_ADD_TAGS, adding);
        ::EnableMenuItem(contextMenu_, ID_TREE_DELETE, MF_BYCOMMAND | (hit == rootItem_ ? MF_GRAYED : MF_ENABLED));
        ::TrackPopupMenu(contextMenu_, TPM_LEFTALIGN | TPM_LEFTBUTTON, cursor.x, cursor.y, 0, hwnd(), nullptr);
        return;
    }
    HCURSOR previous = ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
    monitor_.stop();
    monitorIds_ = monitorTagsOf(id);
    startMonitor(id);
    ::SetCursor(previous);
}

void CFerroxDlg::startMonitor(const std::wstring& selectedId)
{
    if (monitorPeriod_ == 0)
        return;
    monitor_.start([this, ids = monitorIds_, selectedId](std::stop_token stop) {
        runMonitor(stop, ids, selectedId);
    });
}

void CFerroxDlg::runMonitor(std::stop_token stop, std::vector<std::wstring> ids, std::wstring selectedId)
{
    ::ShowWindow(list_.hwnd(), SW_HIDE);
    list_.clear();
    ::ShowWindow(list_.hwnd(), SW_SHOW);
    if (ids.empty()) {
        list_.insertRow(0, selectedId, imageNode);
        list_.setText(0, 1, protocolTextOf(selectedId));
        return;
    }
    for (std::size_t i = 0; i < ids.size() && !stop.stop_requested(); ++i) {
        const std::wstring& id = ids[i];
        const auto leaf = AddressSpace::getInstance().findLeaf(id);
        const bool writable = leaf && (leaf->getAccessRights() & OPC_WRITEABLE);
        const int row = static_cast<int>(i);
        list_.insertRow(row, shortName(id), writable ? imageWritableTag : imageTag);
        list_.setText(row, 1, protocolTextOf(id));
        list_.setText(row, 2, typeText(id));
        list_.setText(row, 3, monitorValueText(id));
    }
    const auto period = std::chrono::milliseconds(monitorPeriod_);
    while (pause(stop, period)) {
        for (std::size_t i = 0; i < ids.size() && !stop.stop_requested(); ++i)
            list_.setText(static_cast<int>(i), 3, monitorValueText(ids[i]));
    }
}

void CFerroxDlg::openConfiguration()
{
    const auto path =
        ui::askOpenFileName(hwnd(), configurationFiles(OFN_HIDEREADONLY | OFN_NOREADONLYRETURN | OFN_LONGNAMES));
    if (!path)
        return;
    loadFile(*path);
    currentPath_ = *path;
}

bool CFerroxDlg::saveConfiguration()
{
    const auto path = ui::askSaveFileName(hwnd(), configurationFiles(OFN_OVERWRITEPROMPT | OFN_LONGNAMES));
    if (!path)
        return false;
    // The writer arrives with the configuration files.
    storeLastConfiguration(*path);
    modified_ = false;
    return true;
}

void CFerroxDlg::toggleAlwaysLoadLast()
{
    alwaysLoadLast_ = !alwaysLoadLast_;
    ::CheckMenuItem(menu_, ID_FILE_ALWAYS_LOAD_LAST, MF_BYCOMMAND | (alwaysLoadLast_ ? MF_CHECKED : MF_UNCHECKED));
    storeAlwaysLoadLast(alwaysLoadLast_);
}

void CFerroxDlg::loadLastConfiguration()
{
    const StoredSettings settings = readSettings();
    if (!settings.alwaysLoadLast)
        return;
    alwaysLoadLast_ = *settings.alwaysLoadLast;
    ::CheckMenuItem(menu_, ID_FILE_ALWAYS_LOAD_LAST, MF_BYCOMMAND | (alwaysLoadLast_ ? MF_CHECKED : MF_UNCHECKED));
    if (alwaysLoadLast_ && settings.lastConfiguration)
        loadFile(*settings.lastConfiguration);
}

void CFerroxDlg::loadFile(const std::wstring&)
{
    // The reader arrives with the configuration files.
}

void CFerroxDlg::onClose()
{
    if (modified_) {
        const int answer = ::MessageBoxW(hwnd(), L"Save changes?", caption, MB_YESNOCANCEL | MB_ICONQUESTION);
        if (answer == IDCANCEL)
            return;
        // A save that did not happen keeps the window, and the changes, open.
        if (answer == IDYES && !saveConfiguration())
            return;
        if (answer == IDNO && !currentPath_.empty())
            storeLastConfiguration(currentPath_);
    }
    endDialog(IDCANCEL);
}

void CFerroxDlg::noteAddition()
{
    ::EnableMenuItem(menu_, ID_FILE_OPEN, MF_BYCOMMAND | MF_GRAYED);
    ::EnableMenuItem(menu_, ID_FILE_SAVE, MF_BYCOMMAND | MF_ENABLED);
    modified_ = true;
}

void CFerroxDlg::addNodeCommand()
{
    CAddNodeDlg dialog;
    if (dialog.runModal(hwnd()) != IDOK)
        return;
}

void CFerroxDlg::addTagsCommand()
{
    CAddTagDlg dialog(serverTree_->getProtocol(getItemId(tree_.selected())) == 0);
    if (dialog.runModal(hwnd()) != IDOK)
        return;
}

void CFerroxDlg::deleteCommand() {}

std::vector<std::wstring> CFerroxDlg::monitorTagsOf(const std::wstring& id) const
{
    auto& space = AddressSpace::getInstance();
    std::vector<std::wstring> ids;
    if (space.isExistBranch(id))
        serverTree_->collectChildTagIds(id, ids);
    else if (space.isExistLeaf(id))
        ids.push_back(id);
    return ids;
}

std::wstring CFerroxDlg::protocolTextOf(const std::wstring& id) const
{
    return serverTree_->getProtocolText(id);
}

} // namespace ferrox
