// Saves and loads a .koc configuration of 100 nodes x 1,000 tags and prints one line per
// figure: time per tag for each, and the load against a bare address-space build of the same
// 100,000 leaves in the same run. Each figure is the best of five runs.

#include "ferrox/config/editor.h"
#include "ferrox/modbus/frame.h"
#include "ferrox/transport/modbus_port.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ferrox::config;
using fxl::opc::address_space::AddressSpace;
using Clock = std::chrono::steady_clock;

constexpr int nodes = 100;
constexpr int tagsPerNode = 1000;
constexpr int tags = nodes * tagsPerNode;
constexpr int runs = 5;

// The smallest tree control: what a load asks of it and nothing more.
class Tree : public TreeControl {
public:
    // An Item is an index into items_ plus one, so the root is 1 and its parent 0 stands for none.
    // The accessors subtract one without a check and must not be given 0.
    Tree() { items_.push_back({0, L"Korvex.OPC", {}}); }
    Item rootItem() override { return 1; }
    Item selectedItem() override { return selected_; }
    void selectItem(Item item) override { selected_ = item; }
    Item parentItem(Item item) override { return items_[item - 1].parent; }
    std::vector<Item> childItems(Item item) override { return items_[item - 1].children; }
    std::wstring itemLabel(Item item) override { return items_[item - 1].label; }
    Item insertItem(Item parent, const std::wstring& label, int) override
    {
        // The new entry goes in before the parent's is touched, since growing the vector can move
        // the entries. The size after the push is the new item's handle.
        items_.push_back({parent, label, {}});
        const Item item = items_.size();
        items_[parent - 1].children.push_back(item);
        return item;
    }
    // Only unlinks the item from its parent's children. Its entry stays, because erasing it would
    // shift the index behind each later handle. The root has no parent entry and must not be
    // passed.
    void deleteItem(Item item) override { std::erase(items_[items_[item - 1].parent - 1].children, item); }
    void redraw() override {}
    void setItemImage(Item, int) override {}

private:
    struct Entry {
        Item parent;
        std::wstring label;
        std::vector<Item> children;
    };
    std::vector<Entry> items_;
    Item selected_ = 1;
};

// Counts each message the editor would show, notices included; a single one during the loads makes
// the program return 1.
class Window : public EditorWindow {
public:
    void showError(int) override { ++errors; }
    void showErrorDetail(int, const std::wstring&) override { ++errors; }
    void showInvalidArgument() override { ++errors; }
    void showFileError(const std::wstring&, std::uint32_t) override { ++errors; }
    void showNotice(const std::wstring&) override { ++errors; }
    void setWaitCursor(bool) override {}
    void enableConfigurationCommands(bool, bool) override {}
    void showProgress(bool) override {}
    void setProgress(int) override {}
    // Runs the task at once on the calling thread, so no message loop is needed and its time falls
    // within the measured call.
    void post(std::function<void()> task) override { task(); }
    int errors = 0;
};

// RTU ports that open nothing: the benchmark measures the configuration, not the serial line.
PortPtr idlePort(const std::wstring& name, std::int32_t speed, std::uint32_t& openError)
{
    // Reports success whatever open() does with the name.
    openError = 0;
    auto port = std::make_shared<ferrox::modbus::ModbusPort>(ferrox::modbus::protocolRtu);
    port->open(name);
    port->configure(static_cast<std::uint32_t>(speed));
    return port;
}

// The member order matters: the model refers to the space, and the editor to the model, tree and
// window, so each is built after what it uses and destroyed before it.
struct Config {
    Config() { space.finalConstruct(L"."); }
    AddressSpace space;
    CServerTree model{std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{}, idlePort};
    Tree tree;
    Window window;
    ConfigEditor editor{model, tree, window};
};

// build() and bareBuild() both take their names from these two functions, which is what makes
// their leaves the same.
std::wstring nodeName(int n) { return L"Node" + std::to_wstring(n); }
std::wstring tagName(int t) { return L"Tag" + std::to_wstring(t); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every tenth node gets a serial port, 10 of the 100: node 10 becomes Node10 on COM210 at 9600.
// The rest are empty nodes. The tags cycle through four types, so tag 6 gets types[2], which is 5,
// then 1 + 2 = 3 and its own number 6.
void build(Config& c)
{
    static const std::uint16_t types[] = {3, 4, 5, 16};
    VARIANT zero;
    ::VariantInit(&zero);
    for (int n = 0; n < nodes; ++n) {
        const std::wstring node = nodeName(n);
        if (n % 10 == 0)
            c.model.addRtuNode(L"", node, L"COM2" + std::to_wstring(n), 9600, n + 1, false);
        else
            c.model.addEmptyNode(L"", node, n % 3 == 0);
        for (int t = 0; t < tagsPerNode; ++t)
            c.model.addTag(node, node + L"." + tagName(t), types[t % 4], zero, 0, 1 + t % 4, t, 0);
    }
}

// Uses a fresh address space each time. The elapsed time is computed before the space is
// destroyed, so tearing it down is not counted.
double bareBuild()
{
    AddressSpace space;
    space.finalConstruct(L".");
    const auto start = Clock::now();
    for (int n = 0; n < nodes; ++n) {
        const std::wstring node = nodeName(n);
        space.addBranch(node);
        for (int t = 0; t < tagsPerNode; ++t)
            space.addLeaf(node + L"." + tagName(t));
    }
    return seconds(Clock::now() - start);
}

} // namespace

int main()
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The process id keeps two runs at the same time from writing one file.
    const std::wstring path = std::wstring(temp) + L"koc_bench_" + std::to_wstring(::GetCurrentProcessId()) + L".koc";

    // The best-of figures start far above any real time so that the first run replaces them;
    // `model` is measured once only.
    double bare = 1e9, save = 1e9, load = 1e9, view = 1e9, children = 1e9, model = 0;
    std::size_t loaded = 0;
    int errors = 0;
    {
        // Lives in its own block, so the source configuration is gone before the loads are timed.
        Config source;
        const auto built = Clock::now();
        build(source);
        model = seconds(Clock::now() - built);
        // 100 nodes and 100,000 tags make 100,100 records; fewer means an add was refused, and the
        // figures would describe another configuration.
        if (source.model.recordCount() != static_cast<std::size_t>(nodes + tags)) {
            std::printf("building the configuration failed\n");
            return 1;
        }
        for (int r = 0; r < runs; ++r) {
            const auto start = Clock::now();
            // Each run writes the same path, and the last file written is the one loaded below.
            if (!source.editor.saveConfiguration(path)) {
                std::printf("saving failed\n");
                return 1;
            }
            save = std::min(save, seconds(Clock::now() - start));
        }
        // What a walker's pass costs, and how long it holds the table from an edit.
        std::vector<tagTree> copies;
        for (int r = 0; r < runs; ++r) {
            auto start = Clock::now();
            // Only making the view is timed; it stays alive through collectChildren and is
            // released at the end of the round.
            const TableView whole = source.model.view();
            view = std::min(view, seconds(Clock::now() - start));
            start = Clock::now();
            source.model.collectChildren(nodeName(nodes / 2), copies);
            children = std::min(children, seconds(Clock::now() - start));
        }
    }
    // The bare build and the load take turns, so both figures come from similar conditions. Each
    // load gets a new Config, built before its clock starts.
    for (int r = 0; r < runs; ++r) {
        bare = std::min(bare, bareBuild());
        Config target;
        const auto start = Clock::now();
        target.editor.openConfiguration(path);
        load = std::min(load, seconds(Clock::now() - start));
        // Keeps the count of the last run only, while the errors add up over all five.
        loaded = target.model.recordCount();
        errors += target.window.errors;
    }
    ::DeleteFileW(path.c_str());

    std::printf("configuration: %d nodes x %d tags, %zu records loaded, %d errors\n", nodes, tagsPerNode, loaded,
                errors);
    // Seconds x 1e9 / 100,000 tags: a save of 50 ms is 500 ns per tag.
    std::printf("save: %.1f ms, %.0f ns per tag\n", save * 1e3, save * 1e9 / tags);
    std::printf("load: %.1f ms, %.0f ns per tag\n", load * 1e3, load * 1e9 / tags);
    std::printf("the same nodes and tags added through the server tree alone: %.1f ms, %.0f ns per tag\n",
                model * 1e3, model * 1e9 / tags);
    std::printf("bare address-space build of the same leaves: %.1f ms, %.0f ns per leaf\n", bare * 1e3,
                bare * 1e9 / tags);
    std::printf("a walker's view of the whole table: %.2f ms; collectChildren of one node: %.2f ms\n", view * 1e3,
                children * 1e3);
    // The ratio is only printed; missing the goal does not change the exit code.
    std::printf("load / bare build: %.2f (goal: at most 3)\n", load / bare);
    return loaded == static_cast<std::size_t>(nodes + tags) && errors == 0 ? 0 : 1;
}
