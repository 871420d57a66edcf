#pragma once
// Ferrox's main window: the configuration tree, the monitor list of live values, the file and
// view menus and the tree's context menu. It is modal and lives as long as the process; its
// initialisation starts the server and its destruction ends it.

#include <windows.h>
#include <commctrl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ferrox/config/editor.h"
#include "ferrox/config/server_tree.h"
#include "ui/dialog.h"
#include "ui/list_view.h"
#include "ui/status_bar.h"
#include "ui/tree_view.h"
#include "ui/worker.h"

namespace ferrox::modbus {
struct NodeDiagnostics;
class ModbusPort;
}

namespace ferrox {

// The main window's rectangles for a client area of width x height pixels.
struct MainLayout {
    RECT overviewGroup, tree, monitorGroup, list, statusBar;
    // Over the status bar's right end while a series of tags is added.
    RECT progress, cancel;
    int columnWidths[4];
};
MainLayout mainLayout(int width, int height);

inline constexpr UINT exitCode = 18;
inline constexpr SIZE minimumTrackSize{766, 464};

class CFerroxDlg : public ui::Dialog, private config::TreeControl, private config::EditorWindow {
public:
    // `activationMessage` is answered with its own id, so that a second start finds us.
    explicit CFerroxDlg(UINT activationMessage);
    ~CFerroxDlg() override;

    // "An error has occurred. " with the code's text.
    void showError(int code) override;
    // After the window has ended: false when some server object, group or thread of the
    // server still ran after the bound of its end, so that the process must not run its
    // static destructors beneath them.
    bool endedInOrder() const noexcept { return endedInOrder_; }
    // "An error has occurred. " with a text that names what failed (the code stays for callers).
    void showErrorDetail(int code, const std::wstring& detail) override;

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void onDestroy() override;

private:
    // The tree control for the editing operations.
    Item rootItem() override;
    Item selectedItem() override;
    void selectItem(Item item) override;
    Item parentItem(Item item) override;
    std::vector<Item> childItems(Item item) override;
    std::wstring itemLabel(Item item) override;
    Item insertItem(Item parent, const std::wstring& label, int image) override;
    void deleteItem(Item item) override;
    void setItemImage(Item item, int image) override;
    void redraw() override;
    // The rest of the window for them.
    void showInvalidArgument() override;
    void showFileError(const std::wstring& path, std::uint32_t systemError) override;
    void showNotice(const std::wstring& text) override;
    void setWaitCursor(bool on) override;
    void enableConfigurationCommands(bool open, bool save) override;
    void showProgress(bool visible) override;
    void setProgress(int position) override;
    void post(std::function<void()> task) override;
    void modifiedChanged(bool modified) override;
    // Runs what was posted for a slice of time, then lets input in before the rest.
    void runPosted();

    void createControls();
    void layout(int width, int height);
    void onTreeClick(bool right);
    void startMonitor(const std::wstring& selectedId);
    void runMonitor(std::stop_token stop, std::vector<std::wstring> ids, std::wstring selectedId);
    // The Quality and Time columns of a tag's row.
    void showQualityAndTime(int row, const std::wstring& id);
    // A node's counters as rows from `firstRow` on: inserted, or their values set again.
    void showStatistics(int firstRow, const modbus::NodeDiagnostics* diagnostics, const modbus::ModbusPort* port,
                        bool insert);
    void resetCounters();
    // Starts or ends the frame log of the selected node's line or connection, beside the
    // configuration's file.
    void toggleFrameLog();

    void newConfiguration();
    bool replaceConfiguration(const std::wstring& path);
    void expandDeferred();
    void openConfiguration();
    // True when the configuration was written.
    bool saveConfiguration();
    // "Save changes?" when there are unsaved changes; true when the caller may go on (saved,
    // or not to be saved). `ending`: the program ends after it.
    bool mayDropChanges(bool ending);
    void exitCommand();
    void showTitle();
    // The monitor shows the selected item's content as it is now.
    void refreshMonitor();
    void toggleAlwaysLoadLast();
    void showAlwaysLoadLast();
    void loadLastConfiguration();
    void onClose();

    void addNodeCommand();
    void addTagsCommand();
    // The node's settings in the Add node dialog, taken by the running node.
    void editNodeCommand();
    // A node with tags goes only when the operator confirms it.
    void deleteCommand();
    // The monitor's title names the selected node's settings.
    void showMonitorTitle(const std::wstring& id);

    // The status bar names the ports that are lost.
    void showPortStatus();
    void startServer();
    void stopServer();
    std::vector<std::wstring> monitorTagsOf(const std::wstring& id) const;

    UINT activationMessage_;
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    HMENU contextMenu_ = nullptr;
    ui::StatusBar statusBar_;
    std::wstring statusText_;
    std::wstring shownStatus_;
    HWND progress_ = nullptr;
    ui::TreeView tree_;
    ui::ListView list_;
    HIMAGELIST images_ = nullptr;
    HTREEITEM rootItem_ = nullptr;
    HCURSOR previousCursor_ = nullptr;
    std::vector<std::wstring> monitorIds_;
    int monitorPeriod_ = 1000;
    bool alwaysLoadLast_ = false;
    std::wstring currentPath_;

    std::unique_ptr<config::CServerTree> serverTree_;
    std::unique_ptr<config::ConfigEditor> editor_;
    bool endedInOrder_ = true;
    ui::Worker monitor_;

    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    bool runScheduled_ = false; // under postedLock_
    bool loading_ = false;
    std::vector<HTREEITEM> deferredExpand_;
};

} // namespace ferrox
