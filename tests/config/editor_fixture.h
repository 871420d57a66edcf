/*
 * Lets a ConfigEditor run in a test with no screen and no serial device. The Config fixture builds
 * a CServerTree over its address space and hands it to the editor together with a FakeTree and a
 * FakeWindow. A test calls the editor, then reads what the two fakes recorded, such as items,
 * error codes and progress. Work given to FakeWindow::post waits in a queue until the test calls
 * runPosted, so the test chooses the moment and the thread. fakePort supplies the model's ports
 * and turns certain names into failures.
 */
#pragma once
// A tree control and a window in memory, and a configuration over its own address space.

#include "ferrox/config/editor.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/transport/modbus_port.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixture {

using namespace ferrox::config;

// Item handles count up from 1 and are not reused, so 0 can stand for no item, and a handle kept
// past its deletion makes at() throw instead of reaching a newer node.
class FakeTree : public TreeControl {
public:
    struct Node {
        Item parent = 0;
        std::wstring label;
        int image = 0;
        std::vector<Item> children;
    };

    FakeTree() : ui_(std::this_thread::get_id())
    {
        root_ = next_++;
        nodes_[root_] = Node{0, L"Korvex.OPC", imageRoot, {}};
        selected_ = root_;
    }

    Item rootItem() override { return root_; }
    // The comma runs check() first and then yields the value, which keeps the thread count in a
    // one-line getter.
    Item selectedItem() override { return check(), selected_; }
    void selectItem(Item item) override
    {
        check();
        selected_ = item;
    }
    Item parentItem(Item item) override { return check(), at(item).parent; }
    std::vector<Item> childItems(Item item) override { return check(), at(item).children; }
    std::wstring itemLabel(Item item) override { return check(), at(item).label; }
    Item insertItem(Item parent, const std::wstring& label, int image) override
    {
        check();
        const Item item = next_++;
        nodes_[item] = Node{parent, label, image, {}};
        at(parent).children.push_back(item);
        return item;
    }
    void deleteItem(Item item) override
    {
        check();
        // Erasing one map entry leaves references to the others valid, so the parent's list can be
        // held while the item is unlinked and its subtree dropped. The root cannot go this way:
        // its parent is 0, and at(0) throws.
        auto& siblings = at(at(item).parent).children;
        std::erase(siblings, item);
        drop(item);
    }
    void redraw() override { ++redraws; }
    void setItemImage(Item item, int image) override
    {
        check();
        at(item).image = image;
    }

    // One line per item below the root: indentation, label, image.
    std::wstring dump() const
    {
        // A node A with image 1 that holds x with image 2 gives the line "A/1" and then "x/2"
        // indented by one space.
        std::wstring out;
        dumpBelow(root_, 0, out);
        return out;
    }
    int image(Item item) const { return nodes_.at(item).image; }
    bool exists(Item item) const { return nodes_.contains(item); }

    int redraws = 0;
    int offThread = 0; // calls made on a thread other than the UI thread

private:
    void check()
    {
        if (std::this_thread::get_id() != ui_)
            ++offThread;
    }
    Node& at(Item item)
    {
        const auto it = nodes_.find(item);
        if (it == nodes_.end())
            throw std::logic_error("a dead tree item was used");
        return it->second;
    }
    void drop(Item item)
    {
        // Children go first: the loop walks the list stored in this node, so the node itself must
        // be erased last.
        for (const Item child : nodes_.at(item).children)
            drop(child);
        if (selected_ == item)
            selected_ = 0;
        nodes_.erase(item);
    }
    void dumpBelow(Item item, int depth, std::wstring& out) const
    {
        for (const Item child : nodes_.at(item).children) {
            const Node& n = nodes_.at(child);
            out += std::wstring(depth, L' ') + n.label + L"/" + std::to_wstring(n.image) + L"\n";
            dumpBelow(child, depth + 1, out);
        }
    }

    std::thread::id ui_;
    std::map<Item, Node> nodes_;
    Item root_ = 0;
    Item selected_ = 0;
    Item next_ = 1;
};

class FakeWindow : public EditorWindow {
public:
    void showError(int code) override { errors.push_back(code); }
    void showErrorDetail(int code, const std::wstring& detail) override
    {
        // A detail is added only here, while showError adds a code alone, so the two lists do not
        // share indexes.
        errors.push_back(code);
        details.push_back(detail);
    }
    void showInvalidArgument() override { ++invalidArguments; }
    void showFileError(const std::wstring& path, std::uint32_t error) override
    {
        fileErrors.emplace_back(path, error);
    }
    void showNotice(const std::wstring& text) override { notices.push_back(text); }
    void setWaitCursor(bool on) override { waitCursor = on; }
    void enableConfigurationCommands(bool open, bool save) override
    {
        openEnabled = open;
        saveEnabled = save;
    }
    void showProgress(bool visible) override { progressVisible = visible; }
    void setProgress(int position) override { progress.push_back(position); }
    void post(std::function<void()> task) override
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Runs what was posted, on the calling (UI) thread.
    void runPosted()
    {
        for (;;) {
            std::function<void()> task;
            {
                // The lock ends before the task runs. A task may therefore post another one, which
                // this same loop then picks up; with the mutex still held that post would
                // deadlock.
                std::lock_guard lock(mutex_);
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::vector<int> errors;
    std::vector<std::wstring> details; // of the errors shown with a detail, in order
    int invalidArguments = 0;
    std::vector<std::pair<std::wstring, std::uint32_t>> fileErrors;
    std::vector<std::wstring> notices;
    bool waitCursor = false;
    bool openEnabled = true;
    bool saveEnabled = false;
    bool progressVisible = false;
    std::vector<int> progress;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// An RTU port that opens nothing but keeps the name and speed it was given; names that start
// with "BAD" fail, and those that start with "GONE" are ports the system has not now.
inline PortPtr fakePort(const std::wstring& name, std::int32_t speed, std::uint32_t& openError)
{
    // A BAD name gives a null port with openError still 0, a GONE name gives a port together with
    // an error code, so a caller has to look at both results.
    openError = 0;
    if (name.starts_with(L"BAD"))
        return nullptr;
    auto port = std::make_shared<ferrox::modbus::ModbusPort>(ferrox::modbus::protocolRtu);
    port->open(name);
    port->configure(static_cast<std::uint32_t>(speed));
    // A port the system has not now: kept closed, with the system's reason.
    if (name.starts_with(L"GONE"))
        openError = ERROR_FILE_NOT_FOUND;
    return port;
}

struct Counter {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
};

inline ThreadBody countingBody(Counter& c)
{
    // The body keeps a reference to the Counter, which therefore has to outlive the thread that
    // runs it.
    return [&c](std::stop_token stop, CServerTree&) {
        ++c.started;
        ++c.running;
        while (pauseFor(stop, std::chrono::milliseconds(5))) {
        }
        --c.running;
    };
}

struct Config : ::testing::Test {
    Config() { space.finalConstruct(L"."); }

    // Members are destroyed in reverse order, so the editor goes before the window, tree and model
    // it refers to, and the model before the counter and the space.
    fxl::opc::address_space::AddressSpace space;
    Counter simulation;
    CServerTree model{std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{{}, {}, countingBody(simulation)},
                      fakePort};
    FakeTree tree;
    FakeWindow window;
    ConfigEditor editor{model, tree, window};

    std::vector<std::wstring> ids() const
    {
        std::vector<std::wstring> out;
        const TableView view = model.view();
        for (const RecordPtr& r : view.records())
            out.push_back(r->itemId);
        return out;
    }
    void selectRoot() { tree.selectItem(tree.rootItem()); }
};

inline VARIANT i4(std::int32_t v)
{
    VARIANT x{}; // every byte: a tag's type may read all eight of the value field
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}

} // namespace fixture
