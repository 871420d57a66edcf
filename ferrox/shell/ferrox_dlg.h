#pragma once
// Ferrox's main window: the configuration tree, the monitor list of live values, the file and
// view menus and the tree's context menu. It is modal and lives as long as the process; its
// initialisation starts the server and its destruction ends it.

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include <memory>

#include "ferrox/config/server_tree.h"
#include "ui/dialog.h"
#include "ui/list_view.h"
#include "ui/status_bar.h"
#include "ui/tree_view.h"
#include "ui/worker.h"

namespace ferrox {

// Images of the tree and of the monitor list.
enum TreeImage { imageRoot = 0, imageNode = 1, imageTag = 2, imageWritableTag = 3 };

// The main window's rectangles for a client area of width x height pixels.
struct MainLayout {
    RECT overviewGroup, tree, monitorGroup, list, statusBar;
    int columnWidths[4];
};
MainLayout mainLayout(int width, int height);

inline constexpr UINT exitCode = 18;
inline constexpr SIZE minimumTrackSize{766, 464};

class CFerroxDlg : public ui::Dialog {
public:
    // `activationMessage` is answered with its own id, so that a second start finds us.
    explicit CFerroxDlg(UINT activationMessage);
    ~CFerroxDlg() override;

    // "An error has occurred. " with the code's text.
    void showError(int code) const;
    // The labels from below the root down to `item`, joined by the delimiter; the root gives "".
    std::wstring getItemId(HTREEITEM item) const;

    ui::TreeView& tree() noexcept { return tree_; }
    HTREEITEM rootItem() const noexcept { return rootItem_; }
    bool modified() const noexcept { return modified_; }

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    void onDestroy() override;

private:
    void createControls();
    void layout(int width, int height);
    void onTreeClick(bool right);
    void startMonitor(const std::wstring& selectedId);
    void runMonitor(std::stop_token stop, std::vector<std::wstring> ids, std::wstring selectedId);

    void openConfiguration();
    // True when the configuration was written.
    bool saveConfiguration();
    void toggleAlwaysLoadLast();
    void loadLastConfiguration();
    void loadFile(const std::wstring& path);
    void onClose();

    void addNodeCommand();
    void addTagsCommand();
    void deleteCommand();
    void noteAddition();

    void startServer();
    void stopServer();
    std::vector<std::wstring> monitorTagsOf(const std::wstring& id) const;
    std::wstring protocolTextOf(const std::wstring& id) const;

    UINT activationMessage_;
    HICON icon_ = nullptr;
    HMENU menu_ = nullptr;
    HMENU contextMenu_ = nullptr;
    ui::StatusBar statusBar_;
    HWND progress_ = nullptr;
    ui::TreeView tree_;
    ui::ListView list_;
    HIMAGELIST images_ = nullptr;
    HTREEITEM rootItem_ = nullptr;
    std::vector<std::wstring> monitorIds_;
    int monitorPeriod_ = 1000;
    bool alwaysLoadLast_ = false;
    bool modified_ = false;
    std::wstring currentPath_;

    std::unique_ptr<config::CServerTree> serverTree_;
    ui::Worker monitor_;
};

} // namespace ferrox
