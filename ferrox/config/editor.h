#pragma once
// The window side of configuration editing: keeps the main window's tree in step with the
// server tree, shows errors, and keeps the menu state and the modified flag. It reaches the
// window only through the two interfaces below, which the main window implements.

#include "ferrox/config/server_tree.h"
#include "ferrox/modbus/link_statistics.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ferrox::config {

namespace koc {
class LineReader;
}
class ReplacingFile;

// The tree control. Called on the UI thread only.
class TreeControl {
public:
    using Item = std::uintptr_t; // 0: no item

    virtual ~TreeControl() = default;
    virtual Item rootItem() = 0;
    virtual Item selectedItem() = 0;
    virtual void selectItem(Item item) = 0;
    virtual Item parentItem(Item item) = 0; // 0 for the root
    virtual std::vector<Item> childItems(Item item) = 0;
    virtual std::wstring itemLabel(Item item) = 0;
    // A new last child of `parent`.
    virtual Item insertItem(Item parent, const std::wstring& label, int image) = 0;
    // With everything below it.
    virtual void deleteItem(Item item) = 0;
    virtual void setItemImage(Item item, int image) = 0;
    virtual void redraw() = 0;
};

// The rest of the window the editing operations touch.
class EditorWindow {
public:
    virtual ~EditorWindow() = default;
    // The message box for a failed edit (errorMessage(code), caption errorCaption).
    virtual void showError(int code) = 0;
    // The same for a failure whose code does not tell its reason: errorMessage(detail).
    virtual void showErrorDetail(int code, const std::wstring& detail) = 0;
    // The framework's report of an invalid argument, and of a file that cannot be read or
    // written (system error code).
    virtual void showInvalidArgument() = 0;
    virtual void showFileError(const std::wstring& path, std::uint32_t systemError) = 0;
    // A message that reports what was done in place of what could not be (a warning).
    virtual void showNotice(const std::wstring& text) = 0;
    virtual void setWaitCursor(bool on) = 0;
    virtual void enableConfigurationCommands(bool open, bool save) = 0;
    virtual void showProgress(bool visible) = 0;
    virtual void setProgress(int position) = 0; // 0 to 100
    // Runs `task` on the UI thread after what was posted before; from any thread, never waits.
    virtual void post(std::function<void()> task) = 0;
    // The configuration has changed since it was last saved or opened, or no longer has.
    virtual void modifiedChanged(bool) {}
};

// Tree images.
enum TreeImage : int { imageRoot = 0, imageNode = 1, imageTag = 2, imageWritableTag = 3, imagePortUnavailable = 4 };
// A node set aside after time-outs in a row; after the five above.
inline constexpr int imageNodeSetAside = imagePortUnavailable + 1;
int tagImage(std::int32_t objectType) noexcept;

class ConfigEditor {
public:
    using Item = TreeControl::Item;

    ConfigEditor(CServerTree& model, TreeControl& tree, EditorWindow& window);
    // Stops a running series and waits for it.
    ~ConfigEditor();
    ConfigEditor(const ConfigEditor&) = delete;
    ConfigEditor& operator=(const ConfigEditor&) = delete;

    // The labels of the item's ancestors below the root and its own, joined by "."; the root
    // gives the empty text.
    std::wstring getItemId(Item item);

    // Each adds below the selected item and, on success, selects the new node. The new item, or
    // 0 when nothing was selected or the addition failed (its message is then shown).
    Item addEmptyNode(const std::wstring& name, bool simulate);
    // A port that other nodes hold at another speed is refused with a message naming its speed.
    // A port that cannot be opened now is refused with a message naming it and the system's
    // reason, or, with `openError`, without a message and its reason there. With
    // UnopenedPort::keep, and always while a file is loaded, the node is added with its port
    // closed and shown with imagePortUnavailable; a load names such nodes in one notice at its end.
    Item addRtuNode(const std::wstring& name, const std::wstring& portName, std::int32_t speed, std::int32_t slave,
                    bool simulate, UnopenedPort unopened = UnopenedPort::refuse, std::uint32_t* openError = nullptr);
    Item addRtuNode(const std::wstring& name, const std::wstring& portName, std::int32_t speed, std::int32_t slave,
                    bool simulate, const modbus::SetAsideRule& setAside, UnopenedPort unopened = UnopenedPort::refuse,
                    std::uint32_t* openError = nullptr);
    // An address that is not IPv4 or a TCP port outside 1..65535 is refused with a message saying so.
    Item addTcpNode(const std::wstring& name, const std::wstring& ipAddress, std::int32_t tcpPort, std::int32_t slave,
                    bool simulate, const modbus::SetAsideRule& setAside = {});
    // Below the selected item; the selection stays. The simulation is stopped around it. A
    // format the model refuses is shown with its problem (tagFormatProblem), and while a file
    // is loaded with the number of its line.
    void addTag(const std::wstring& name, std::uint16_t dataType, const VARIANT& initialValue, std::uint16_t quality,
                std::int32_t objectType, std::int32_t address, std::uint32_t lifetime, const TagFormat& format = {});
    // Adds prefix+startNumber ... below the selected item on a thread of its own and returns at
    // once; the tree and the progress bar change through the UI thread. A start number and
    // count whose sum is not positive add nothing and report -1. Each tag's address follows the
    // last one's registers (modbus::registerCount).
    void addTagSeries(const std::wstring& prefix, std::uint16_t dataType, std::int32_t count,
                      std::int32_t startNumber, std::int32_t objectType, std::int32_t startAddress,
                      const TagFormat& format = {});
    // The "Edit node" command: new settings for the node `item` (see CServerTree::editRtuNode),
    // taken by the polling at its next pass. A refusal is shown as an addition's is; true when
    // the settings were taken.
    bool editRtuNode(Item item, const std::wstring& portName, std::int32_t speed, std::int32_t slave, bool simulate,
                     UnopenedPort unopened = UnopenedPort::refuse, std::uint32_t* openError = nullptr,
                     const modbus::SetAsideRule* setAside = nullptr);
    bool editTcpNode(Item item, const std::wstring& ipAddress, std::int32_t tcpPort, std::int32_t slave,
                     bool simulate, const modbus::SetAsideRule* setAside = nullptr);
    bool editEmptyNode(Item item, bool simulate);
    // Shows each node with the image of its state now: imagePortUnavailable for a Modbus RTU
    // port that is not open, imageNodeSetAside for a device set aside, else imageNode.
    void refreshNodeImages();

    bool isSeriesRunning() const noexcept { return seriesRunning_.load() != 0; }
    // On the UI thread: a series has not yet shown all of its tags (its progress bar is up).
    bool isSeriesShown() const noexcept { return seriesShown_ != 0; }
    // Stops running series between two tags and waits for them.
    void stopSeries();
    // The delete command: the selected item with everything below it; nothing for the root.
    // A deletion counts as a change.
    void deleteSelected();
    // Every node and tag goes (a running series is stopped first); the configuration then
    // counts as unchanged.
    void clearConfiguration();

    // --- .koc files -------------------------------------------------------------------------
    // Nodes nested deeper than this in a file are not added.
    static constexpr std::size_t maxFileDepth = 256;

    // Writes the lines of every child of parentId, recursively, from one state of the table.
    bool writeChildren(ReplacingFile& file, std::wstring_view parentId, std::size_t depth);
    // The whole configuration into the file, replacing the old one only when all of it was
    // written; then the configuration counts as saved. A failure is shown and leaves the old
    // file as it was.
    bool saveConfiguration(ReplacingFile& file);
    bool saveConfiguration(const std::wstring& path);
    // Replays the file's lines through the window's additions, below the selected item; every
    // failed addition shows its message and reading goes on. A "</node>" without an open node
    // ends the reading with the invalid-argument report, a line longer than the reader takes with
    // a message naming it.
    void loadConfiguration(koc::LineReader& reader);
    // Opens the file and loads it; a file that cannot be opened is reported. False then.
    bool openConfiguration(const std::wstring& path);
    // The file's configuration instead of the one there is, which counts as unchanged
    // afterwards. A file that cannot be opened is reported and changes nothing.
    bool replaceConfiguration(const std::wstring& path);

    bool isModified() const noexcept { return modified_.load(); }
    // On the UI thread.
    void setModified(bool modified);

private:
    // `detail` gives the reason of a failure when the code alone does not tell it; nothing is
    // shown when `quiet` is set once the addition failed.
    Item addNode(const std::wstring& name, const std::function<int(const std::wstring&, const std::wstring&)>& add,
                 const std::function<std::wstring(int)>& detail = {}, const bool* quiet = nullptr);
    void added();
    // After an addition or change of a node: its image, and the record of what it shows.
    void showNodeState(Item item, const std::wstring& itemId, bool unavailable);
    // Why a Modbus RTU port was refused: the system's reason, or the speed its line runs at
    // (`own`, the port of the node being changed, counts when it is that line); empty when
    // neither tells it.
    std::wstring portRefusalText(int result, const std::wstring& portName, std::int32_t speed,
                                 std::uint32_t openError, const modbus::ModbusPort* own) const;
    void runSeries(std::stop_token stop, std::wstring parentId, std::wstring prefix,
                   std::uint16_t dataType, std::int32_t count, std::int32_t startNumber, std::int32_t objectType,
                   std::int32_t startAddress, TagFormat format);
    // Shows a failed tag addition; `format`'s problem, when it has one, says why.
    void showTagError(int result, const TagFormat& format, std::int32_t objectType,
                      std::int32_t address, std::uint16_t dataType);
    // Shows `detail`, with the line's number while a file is loaded.
    void showDetail(int result, const std::wstring& detail);
    // Opens the file, runs `beforeLoading` once it is open, then loads it; a file that cannot be
    // opened or read is reported.
    bool openThen(const std::wstring& path, const std::function<void()>& beforeLoading);
    // The tree item of a node or the root by item id; 0 when the tree has none.
    Item findItem(const std::wstring& itemId);

    CServerTree& model_;
    TreeControl& tree_;
    EditorWindow& window_;
    std::atomic<bool> modified_{false};
    bool loading_ = false;
    std::size_t line_ = 0; // of the file being loaded
    // Tasks posted by a series run only while this editor lives.
    std::shared_ptr<ConfigEditor*> alive_;
    std::atomic<int> seriesRunning_{0};
    int seriesShown_ = 0; // UI thread
    // The nodes shown with an image other than imageNode, and that image.
    std::unordered_map<std::wstring, int> shownImages_;
    // The texts of the nodes a load kept without their ports.
    std::vector<std::wstring> unopenedLoaded_;
    std::list<std::jthread> series_;
};

} // namespace ferrox::config
