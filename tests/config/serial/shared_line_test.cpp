// Three Modbus RTU nodes on one line: the port named by FX_MODBUS_PORT, where
// tools/modbus_serial_test.sh runs a slave answering units 17, 18 and 19, each with its own
// register values. The slave's units fall silent and answer again through its control file
// (FX_SLAVE_CONTROL).
#include "../editor_fixture.h"

#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/koc_file.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/modbus/transaction.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/modbus/crc.h"
#include "fxl/os/win32/com/variant.h"
#include "tests/support/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fxl::os::win32::com::Variant;
namespace modbus = ferrox::modbus;

// The server's own request and response threads poll a running slave over one serial port, and the
// tests compare the tags with the values each unit is known to hold. Line builds the address
// space, model, editor and polling; nodes are added first, then start() sets the threads going.
// Since polling runs beside the test, checks wait for a state, then watch it for a while or
// compare pass counts, time stamps and statistics. Commands in the control file make units silent
// or spoil replies; the slave outlives a test, so each test begins by telling it to answer.
std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as not set and yields the fallback.
    return value && *value ? value : fallback;
}

std::wstring portName()
{
    const std::string text = environment("FX_MODBUS_PORT", "COM7");
    // Each char becomes one wchar_t, which holds for plain ASCII names such as COM7.
    return std::wstring(text.begin(), text.end());
}

// Read once, before the tests run; the text must begin with a number, or std::stoi throws.
const std::int32_t speed = std::stoi(environment("FX_MODBUS_BAUD", "19200"));

// The file is cut to nothing first, so it holds the latest commands only. The stream is a
// temporary that closes at the end of its statement, so they are written out on return. The
// assertion ends just this function, not the calling test.
void control(const std::string& commands)
{
    const std::string path = environment("FX_SLAVE_CONTROL", "");
    ASSERT_FALSE(path.empty()) << "no control file";
    std::ofstream(path, std::ios::trunc) << commands << "\n";
}

struct Device {
    const wchar_t* node;
    std::int32_t unit;
};
// watch() recognises devices by their address, so pointers given to it must point into this array
// and not to copies.
const Device devices[] = {{L"A", 17}, {L"B", 18}, {L"C", 19}};

// The object type picks the Modbus table: 1 is a coil, 3 a holding register, 4 an input register.
struct TagSpec {
    const wchar_t* name;
    std::int32_t objectType;
    std::int32_t address;
};
// Three runs a node: two holding registers, an input register, a coil.
const TagSpec tagSpecs[] = {{L"h0", 3, 0}, {L"h1", 3, 1}, {L"i100", 4, 100}, {L"c0", 1, 0}};

// What the slave holds: unit 17's fixed registers, the others' unit * 256 + address.
double expected(std::int32_t unit, const TagSpec& t)
{
    // The coil reads 1 on each unit, so it cannot tell the devices apart; the registers do that.
    if (t.objectType == 1)
        return 1;
    // Unit 18 holds 18 * 256 + 1 = 4609 at address 1 and unit 19 holds 4865, so a reply credited
    // to the wrong node shows in the value.
    if (unit != 17)
        return unit * 256 + t.address;
    // For unit 17 address 0 gives 0x1234, address 1 gives 200, and the remaining one, input
    // register 100, gives 1.
    return t.address == 0 ? 0x1234 : t.address == 1 ? 200 : 1;
}

// The defaults stand for a tag that could not be read: quality 0 is bad in OPC, and -1 is no value
// the slave holds.
struct Reading {
    std::uint16_t quality = 0;
    double value = -1;
    std::uint64_t time = 0;
};

// One complete server with a fake tree and window. A test can have two of them, as the one that
// saves and loads does.
struct Line {
    Line()
    {
        space.finalConstruct(L".");
        polling = std::make_shared<modbus::Polling>();
        // Both thread bodies capture a copy of the same shared pointer: requests and replies meet
        // in one Polling object, which lives as long as either body and whose counters the tests
        // read.
        model = std::make_unique<CServerTree>(
            std::make_unique<fxl::opc::ServerKind>(), space,
            ThreadBodies{[p = polling](std::stop_token s, CServerTree& t) { requestThread(s, t, *p); },
                         [p = polling](std::stop_token s, CServerTree& t) { responseThread(s, t, *p); },
                         simulationThread});
        editor = std::make_unique<ConfigEditor>(*model, tree, window);
    }
    // The editor was built on the model, so it goes first.
    ~Line()
    {
        editor.reset();
        model.reset();
    }

    // The first `count` devices, each a node with its tags.
    void addDevices(std::size_t count = std::size(devices), const modbus::SetAsideRule& rule = {})
    {
        // first(count) requires a count no larger than the array, here 3.
        for (const Device& d : std::span(devices).first(count)) {
            // An addition selects its new node, which is how the tags below land in it; without
            // going back to the root, the next node would become its child.
            tree.selectItem(tree.rootItem());
            // A failed assertion leaves only this helper, so callers wrap it in
            // ASSERT_NO_FATAL_FAILURE to stop as well.
            ASSERT_NE(editor->addRtuNode(d.node, portName(), speed, d.unit, false, rule), 0u) << "cannot open the line";
            // Tags start at -1 with quality 0, so a good expected value can only have come from
            // the line.
            for (const TagSpec& t : tagSpecs)
                editor->addTag(t.name, VT_I4, i4(-1), 0, t.objectType, t.address, 0);
        }
        ASSERT_TRUE(window.errors.empty());
    }
    // One node of `unit` with Long tags on the holding registers named.
    void addNode(const wchar_t* name, std::int32_t unit,
                 std::initializer_list<std::pair<const wchar_t*, std::int32_t>> registers)
    {
        tree.selectItem(tree.rootItem());
        ASSERT_NE(editor->addRtuNode(name, portName(), speed, unit, false), 0u) << "cannot open the line";
        for (const auto& [tag, address] : registers)
            editor->addTag(tag, VT_I4, i4(-1), 0, 3, address, 0);
    }
    void start()
    {
        // The thread that takes the replies is started before the one that sends requests.
        model->startResponseThread();
        model->startRequestThread();
    }

    Reading read(const std::wstring& id)
    {
        Reading r;
        const auto leaf = space.findLeaf(id);
        Variant v;
        FILETIME t{};
        // A missing leaf, as after its node was deleted, or a failed read returns early with value
        // -1 and time 0.
        if (!leaf || FAILED(leaf->read(&v, &r.quality, &t)))
            return r;
        Variant r8;
        // Whatever type the tag holds is compared as a double; if the conversion fails, the value
        // stays -1.
        if (SUCCEEDED(::VariantChangeType(&r8, &v, 0, VT_R8)))
            r.value = r8.dblVal;
        // The two halves of the FILETIME are joined into one count of 100 ns steps, so a later
        // time compares as greater.
        r.time = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return r;
    }
    static std::wstring id(const Device& d, const TagSpec& t) { return std::wstring(d.node) + L"." + t.name; }
    // Every tag of the device good with its own device's value.
    bool good(const Device& d)
    {
        for (const TagSpec& t : tagSpecs) {
            const Reading r = read(id(d, t));
            // The exact comparison of doubles holds because these are small whole numbers, which a
            // double represents exactly.
            if (r.quality != modbus::qualityGood || r.value != expected(d.unit, t))
                return false;
        }
        return true;
    }
    std::uint64_t passes() const { return polling->counters().passes; }

    // Watches every tag of the devices for `duration`: each reading must be its own device's value
    // whenever its quality is good, and the devices in `alwaysGood` must never be anything else.
    void watch(Clock::duration duration, const std::vector<const Device*>& alwaysGood)
    {
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            for (const Device& d : devices) {
                for (const TagSpec& t : tagSpecs) {
                    // Nodes not added or already deleted have no leaves, so the same loop serves a
                    // line of two nodes and one that lost a node.
                    if (!space.isExistLeaf(id(d, t)))
                        continue;
                    const Reading r = read(id(d, t));
                    // A value is judged only under good quality: a silent device's tags keep their
                    // last value, but marked bad.
                    if (r.quality == modbus::qualityGood) {
                        ASSERT_EQ(r.value, expected(d.unit, t)) << "another device's value in " << d.node;
                    }
                    // The search compares pointers, so a device counts only if its address in the
                    // devices array was passed in.
                    if (std::find(alwaysGood.begin(), alwaysGood.end(), &d) != alwaysGood.end()) {
                        ASSERT_EQ(r.quality, modbus::qualityGood) << d.node << "." << t.name;
                    }
                }
            }
            // The short pause samples the tags many times a second without keeping a processor
            // busy beside the polling threads.
            std::this_thread::sleep_for(5ms);
        }
    }

    // Space, tree and window are declared before the model and editor that refer to them; members
    // are destroyed in reverse order, so they outlive both.
    fxl::opc::address_space::AddressSpace space;
    std::shared_ptr<modbus::Polling> polling;
    FakeTree tree;
    FakeWindow window;
    std::unique_ptr<CServerTree> model;
    std::unique_ptr<ConfigEditor> editor;
};

using fxtest::waitFor;

// Three nodes polled on one line, for tests that begin with everything running.
struct SharedLine : ::testing::Test {
    void SetUp() override
    {
        control("answer");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a line
        // that did not open.
        ASSERT_NO_FATAL_FAILURE(line.addDevices());
        line.start();
    }
    // Runs even when an assertion ended the test early, so a unit silenced there answers again for
    // the next test.
    void TearDown() override { control("answer"); }

    Line line;
};

TEST(SharedLineOf, twoAndThreeNodesGetTheirOwnDevicesValuesThroughOnePort)
{
    // With two nodes unit 19 is not configured; with three the whole line is in use. Each round
    // gets a server of its own.
    for (const std::size_t count : {2u, 3u}) {
        SCOPED_TRACE(count);
        control("answer");
        Line line;
        ASSERT_NO_FATAL_FAILURE(line.addDevices(count));
        line.start();
        const auto on = std::span(devices).first(count);
        const PortPtr port = line.model->nodePort(portName());
        std::size_t holders = 0;
        for (std::size_t i = 0; i < line.model->recordCount(); ++i) {
            // The records hold tags as well as nodes, and only nodes are counted as holders of the
            // port.
            if (const RecordPtr r = line.model->record(i); !r->isTag) {
                EXPECT_EQ(r->port, port) << r->itemId;
                ++holders;
            }
        }
        EXPECT_EQ(holders, count);
        const auto allGood = [&] {
            return std::all_of(on.begin(), on.end(), [&](const Device& d) { return line.good(d); });
        };
        // The tags start out bad, so the watch, which demands good quality at each reading, may
        // begin only after all were read once.
        ASSERT_TRUE(waitFor(allGood));
        std::vector<const Device*> all;
        for (const Device& d : on)
            all.push_back(&d);
        ASSERT_NO_FATAL_FAILURE(line.watch(1s, all));
        const modbus::PollingCounters c = line.polling->counters();
        // A reply matched to the wrong request could show up here even if the tags later came
        // right.
        EXPECT_EQ(c.badFrames, 0u);
        EXPECT_EQ(c.timeouts, 0u);
    }
}

TEST_F(SharedLine, aSilentDeviceCostsOnlyItsOwnTags)
{
    ASSERT_TRUE(waitFor([&] { return line.good(devices[0]) && line.good(devices[1]) && line.good(devices[2]); }));
    const Device& silent = devices[1];
    control("silent 18");
    ASSERT_TRUE(waitFor([&] {
        for (const TagSpec& t : tagSpecs) {
            const Reading r = line.read(Line::id(silent, t));
            // The last value stays while the quality turns to communication failure, so both are
            // checked together.
            if (r.quality != modbus::qualityCommFailure || r.value != expected(silent.unit, t))
                return false;
        }
        return true;
    })) << "the silent device's tags did not turn bad with their values kept";

    // Over several passes the others stay good and are read in every pass.
    const std::uint64_t firstPass = line.passes();
    // The values do not change, so only the time stamps can show that the tags are read anew.
    const std::uint64_t a = line.read(L"A.h0").time, c = line.read(L"C.c0").time;
    ASSERT_NO_FATAL_FAILURE(line.watch(1500ms, {&devices[0], &devices[2]}));
    // Two more passes are needed: the one under way may already be past these tags, but the next
    // is a whole one.
    ASSERT_TRUE(waitFor([&] { return line.passes() >= firstPass + 2; }));
    EXPECT_GT(line.read(L"A.h0").time, a);
    EXPECT_GT(line.read(L"C.c0").time, c);

    control("answer 18");
    ASSERT_TRUE(waitFor([&] { return line.good(silent); })) << "the device did not come back";
    EXPECT_TRUE(line.good(devices[0]) && line.good(devices[2]));
}

TEST_F(SharedLine, aNodeAtAnotherSpeedIsRefusedAndNamesTheLinesSpeed)
{
    line.tree.selectItem(line.tree.rootItem());
    // The speed asked for must differ from the line's: at 19200 it is 9600, at any other
    // configured speed but 9600 likewise, and at 9600 it is 19200.
    EXPECT_EQ(line.editor->addRtuNode(L"D", portName(), speed == 9600 ? 19200 : 9600, 20, false), 0u);
    EXPECT_EQ(line.window.errors, (std::vector<int>{-7}));
    EXPECT_EQ(line.window.details, (std::vector<std::wstring>{L"The port " + portName() + L" is already in use at " +
                                                              std::to_wstring(speed) + L" baud."}));
    EXPECT_FALSE(line.space.isExistBranch(L"D"));
    // The refused node must not have disturbed the polling that went on meanwhile.
    ASSERT_TRUE(waitFor([&] { return line.good(devices[0]) && line.good(devices[2]); }));
}

TEST_F(SharedLine, deletingOneNodeKeepsTheOthersPollingAndTheLastClosesThePort)
{
    ASSERT_TRUE(waitFor([&] { return line.good(devices[0]) && line.good(devices[1]) && line.good(devices[2]); }));
    // A weak pointer lets the test follow the port without holding it; a PortPtr here would keep
    // it from ever expiring.
    const std::weak_ptr<ferrox::modbus::ModbusPort> port = line.model->record(0)->port;

    // The threads are running, so the deletion may fall in the middle of a pass that includes this
    // node.
    line.model->deleteItem(L"B");
    // Taken after the deletion, so the passes counted from here on end without B.
    const std::uint64_t deletedAt = line.passes();
    const std::uint64_t a = line.read(L"A.i100").time, c = line.read(L"C.h1").time;
    // Within the pass under way and the next one, both remaining nodes are read again.
    ASSERT_TRUE(waitFor([&] { return line.passes() >= deletedAt + 2; }));
    EXPECT_GT(line.read(L"A.i100").time, a);
    EXPECT_GT(line.read(L"C.h1").time, c);
    ASSERT_NO_FATAL_FAILURE(line.watch(500ms, {&devices[0], &devices[2]}));
    ASSERT_FALSE(port.expired());
    EXPECT_TRUE(port.lock()->isOpen());

    line.model->deleteItem(L"A");
    line.model->deleteItem(L"C");
    // Expiry is waited for because a transaction still under way can hold the port a little longer
    // than the last node.
    ASSERT_TRUE(waitFor([&] { return port.expired(); }, 5s)) << "the line's port is still held";
    // Windows lets a COM port be open only once at a time, so opening it anew proves the old
    // handle is closed.
    const PortPtr again = openSerialPort(portName(), speed);
    EXPECT_TRUE(again) << "the line's port was not closed with its last node";
}

TEST_F(SharedLine, savedAndLoadedItIsOneLineAgain)
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring path =
        std::wstring(temp) + L"shared_line_" + std::to_wstring(::GetCurrentProcessId()) + L".koc";
    ASSERT_TRUE(line.editor->saveConfiguration(path));
    // The loaded configuration needs the same COM port in the same process, so the first server
    // must stop polling and let go of it before the load.
    line.model->stopThreads();
    line.model->deleteItem(L"A");
    line.model->deleteItem(L"B");
    line.model->deleteItem(L"C");

    Line back;
    // The result is kept until the file is deleted, since a failed assertion would leave the test
    // at once.
    const bool opened = back.editor->openConfiguration(path);
    ::DeleteFileW(path.c_str());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(back.window.errors.empty());
    const PortPtr port = back.model->nodePort(portName());
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->isOpen());
    int nodes = 0;
    for (std::size_t i = 0; i < back.model->recordCount(); ++i) {
        if (const RecordPtr r = back.model->record(i); !r->isTag) {
            // Sharing one pointer shows that the load joined the nodes to one line again, rather
            // than opening a port for each.
            EXPECT_EQ(r->port, port) << r->itemId;
            // nodes doubles as the index of the expected device, so this also checks that units
            // 17, 18 and 19 come back in the order they were saved.
            EXPECT_EQ(r->slave, devices[nodes].unit);
            ++nodes;
        }
    }
    EXPECT_EQ(nodes, 3);
    back.start();
    EXPECT_TRUE(waitFor([&] { return back.good(devices[0]) && back.good(devices[1]) && back.good(devices[2]); }));
}

// The slave answers a known number of times wrongly: each counts once, for the node and for the line.
TEST(SharedLineOf, countersCountCorruptMissingAndExceptionReplies)
{
    control("answer");
    Line line;
    ASSERT_NO_FATAL_FAILURE(line.addNode(L"A", 17, {{L"h0", 0}}));
    ASSERT_NO_FATAL_FAILURE(line.addNode(L"X", 18, {{L"h50", 50}})); // past the slave's registers
    // The diagnostics are held for the whole test, so the node's counters can be reset and read at
    // any point.
    const auto a = line.model->nodeDiagnostics(L"A");
    const auto x = line.model->nodeDiagnostics(L"X");
    ASSERT_TRUE(a && x);
    line.start();
    ASSERT_TRUE(waitFor([&] { return a->statistics.snapshot().good >= 3 && x->statistics.snapshot().requests >= 3; }));

    // Unit 18's tag lies past its registers: every answer is exception 2, none is good.
    const modbus::LinkStatisticsSnapshot xs = x->statistics.snapshot();
    EXPECT_EQ(xs.good, 0u);
    // The array is indexed by exception code. Three requests were waited for, but the last may
    // still be without its answer, so two exceptions are certain.
    EXPECT_GE(xs.exceptionsByCode[2], 2u);
    // The sum over all codes equals code 2 alone, so no other exception came.
    EXPECT_EQ(xs.exceptions(), xs.exceptionsByCode[2]);
    EXPECT_EQ(xs.lastError, L"Exception 2 (illegal data address)");
    // The device did answer, so the quality is device failure and not the communication failure of
    // a silent one.
    EXPECT_EQ(line.read(L"X.h50").quality, modbus::qualityDeviceFailure);

    // Counted from here on; a reply on its way now is a good one or an exception.
    const PortPtr port = line.model->nodePort(portName());
    // Node and line counters are separate and must start from zero together, or the sums below
    // would not agree.
    a->statistics.reset();
    x->statistics.reset();
    port->statistics().reset();
    // The next three replies are spoilt and two are left out, whichever node they belong to.
    control("corrupt 3\ndrop 2");
    ASSERT_TRUE(waitFor([&] {
        const auto s = port->statistics().snapshot();
        return s.badCrc >= 3 && s.timeouts >= 2;
    }));
    // Gives the transactions after the last wrong reply time to finish, and would let a surplus
    // error show itself.
    std::this_thread::sleep_for(500ms);
    // The threads stop before the snapshots; otherwise requests made between one snapshot and the
    // next would upset the sums.
    line.model->stopThreads();

    const auto both = a->statistics.snapshot();
    const auto others = x->statistics.snapshot();
    const auto all = port->statistics().snapshot();
    // Which node meets a wrong reply depends on timing, so only the sum of the two is fixed.
    EXPECT_EQ(both.badCrc + others.badCrc, 3u);
    EXPECT_EQ(both.timeouts + others.timeouts, 2u);
    EXPECT_EQ(all.badCrc, 3u);
    EXPECT_EQ(all.timeouts, 2u);
    EXPECT_EQ(all.requests, both.requests + others.requests);
    // X gets nothing but exceptions, so all good replies on the line are A's.
    EXPECT_EQ(all.good, both.good);
    EXPECT_GT(all.maxResponse, std::chrono::microseconds{0});
    EXPECT_LE(all.meanResponse, all.maxResponse);
    control("answer");
}

// With the set-aside rule a silent device is asked no more until its time is up, the others
// stay good, and it is polled again once it answers.
TEST(SharedLineOf, aSilentDeviceIsSetAsideAndComesBack)
{
    control("answer");
    Line line;
    // The rule {3, 6}: aside after three time-outs in a row, for six seconds.
    ASSERT_NO_FATAL_FAILURE(line.addDevices(3, {3, 6}));
    line.start();
    ASSERT_TRUE(waitFor([&] { return line.good(devices[0]) && line.good(devices[1]) && line.good(devices[2]); }));
    const auto silent = line.model->nodeDiagnostics(L"B");
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->setAside.isSetAside());

    control("silent 18");
    ASSERT_TRUE(waitFor([&] { return silent->setAside.isSetAside(); }, 15s)) << "the silent node was not set aside";
    std::this_thread::sleep_for(300ms); // a request already on its way ends
    // The reference for the rest of the test, taken only once no request to this node is left on
    // the line.
    const modbus::LinkStatisticsSnapshot asideAt = silent->statistics.snapshot();
    EXPECT_GE(asideAt.timeouts, 3u);
    EXPECT_EQ(asideAt.lastError, L"Time-out");
    for (const TagSpec& t : tagSpecs)
        EXPECT_EQ(line.read(Line::id(devices[1], t)).quality, modbus::qualityCommFailure) << t.name;

    // Well inside its 6 s: no request goes to it, the others are read pass after pass.
    const std::uint64_t othersBefore = line.model->nodeDiagnostics(L"A")->statistics.snapshot().good;
    ASSERT_NO_FATAL_FAILURE(line.watch(1s, {&devices[0], &devices[2]}));
    // An equal request count proves that nothing was sent; the tags alone could not tell this from
    // further time-outs.
    EXPECT_EQ(silent->statistics.snapshot().requests, asideAt.requests);
    EXPECT_GT(line.model->nodeDiagnostics(L"A")->statistics.snapshot().good, othersBefore + 2);

    // Once its time is up it is tried with one request, which times out: aside again.
    ASSERT_TRUE(waitFor([&] { return silent->statistics.snapshot().requests > asideAt.requests; }, 15s));
    ASSERT_TRUE(waitFor([&] { return silent->statistics.snapshot().timeouts > asideAt.timeouts; }, 5s));
    // One more request, not three: after its time is up, a single time-out is enough to set the
    // node aside again.
    EXPECT_EQ(silent->statistics.snapshot().requests, asideAt.requests + 1);
    EXPECT_TRUE(silent->setAside.isSetAside());

    control("answer 18");
    // The node has just been set aside anew, so its recovery can take the six seconds and then a
    // pass; 20 s leaves room for that.
    ASSERT_TRUE(waitFor([&] { return line.good(devices[1]); }, 20s)) << "the device did not come back";
    EXPECT_FALSE(silent->setAside.isSetAside());
    EXPECT_TRUE(line.good(devices[0]) && line.good(devices[2]));
}

// The frame log of a line holds each request and its reply, in hex, with the outcome.
TEST(SharedLineOf, theFrameLogHoldsEachRequestAndItsReply)
{
    control("answer");
    Line line;
    ASSERT_NO_FATAL_FAILURE(line.addNode(L"A", 17, {{L"h0", 0}}));
    const PortPtr port = line.model->nodePort(portName());
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::filesystem::path path =
        std::filesystem::path(temp) / (L"frames_" + std::to_wstring(::GetCurrentProcessId()) + L".log");
    // A file left by an earlier run under the same process id would put foreign lines before the
    // first request.
    std::filesystem::remove(path);
    // Set before the threads start, so the log begins with a request and the lines pair up from
    // the first one.
    port->setFrameLog(std::make_shared<modbus::FrameLog>(path));
    line.start();
    ASSERT_TRUE(waitFor([&] { return line.model->nodeDiagnostics(L"A")->statistics.snapshot().good >= 3; }));
    line.model->stopThreads();
    // The port lets go of the log before the file is read and deleted.
    port->setFrameLog(nullptr);

    // The frame is taken by value because its checksum is appended to it, low byte first as Modbus
    // RTU sends it.
    const auto hex = [](std::vector<std::uint8_t> frame) {
        const std::uint16_t crc = modbus::crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        std::string text;
        // Room for a space, two hex digits and the closing zero.
        char byte[4];
        for (const std::uint8_t b : frame) {
            std::snprintf(byte, sizeof byte, " %02X", b);
            text += byte;
        }
        return text;
    };
    // Unit 17, function 3, start address 0, one register: the line ends in " TX 11 03 00 00 00 01"
    // and the two checksum bytes.
    const std::string request = " TX" + hex({17, 3, 0, 0, 0, 1});
    // The reply carries two data bytes, 0x12 and 0x34, the value expected() gives for h0.
    const std::string reply = " RX" + hex({17, 3, 2, 0x12, 0x34}) + " good";
    // Binary mode leaves the text as it is; a carriage return before the line feed would stay in
    // the line and fail the ends_with checks.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Windows does not delete a file this stream still has open, so it is closed first.
    in.close();
    std::filesystem::remove(path);
    // Three good replies were waited for, each with its request: six lines at least.
    ASSERT_GE(lines.size(), 6u);
    // Lines go in pairs; a last request whose reply was cut off by the stop has no partner and is
    // passed over.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        EXPECT_TRUE(lines[i].ends_with(request)) << lines[i];
        EXPECT_TRUE(lines[i + 1].ends_with(reply)) << lines[i + 1];
        // The 23 characters fit a date of 10, a space, a time of 8 and a point with three digits.
        EXPECT_EQ(lines[i].size(), 23 + request.size()) << "a local time with milliseconds first: " << lines[i];
    }
}

} // namespace
