/*
 * Runs the tree's own simulation thread and checks, through the leaves of the address space, which
 * tags it writes and with what. Since the writes come from another thread, the tests poll time
 * stamps or values up to a deadline instead of expecting a result at once. The fixture builds
 * matching leaves and records for nodes that simulate and nodes that do not. The last test goes
 * through the editor and watches the simulation give way to tag additions and come back.
 */
#include "ferrox/config/editor.h"
#include "ferrox/config/server_tree.h"
#include "ferrox/acquisition/tag_value.h"
#include "ferrox/modbus/transaction.h"
#include "fxl/os/win32/com/variant.h"
#include "tests/config/editor_fixture.h"
#include "tests/support/simulated_range.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox::config;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using fxl::os::win32::com::Variant;
using Clock = std::chrono::steady_clock;

// One read of a leaf; a changed time is how the tests recognise that the leaf was stored again.
struct Reading {
    Variant value;
    std::uint16_t quality = 0;
    std::uint64_t time = 0;
};

// A simulating empty node with a tag of each type, a node nested in it that does not simulate,
// a node that does not simulate, and a simulating node without tags.
class Simulation : public testing::Test {
protected:
    Simulation() { space.finalConstruct(L"."); }

    void SetUp() override
    {
        node(L"", L"Sim", true);
        for (const auto& [name, type] : std::vector<std::pair<std::wstring, VARTYPE>>{
                 {L"byte", VT_I1}, {L"long", VT_I4}, {L"float", VT_R4}, {L"double", VT_R8}, {L"text", VT_BSTR}})
            tag(L"Sim", L"Sim." + name, type);
        // Its parent simulates and it does not, which shows that the setting is not passed down to
        // nested nodes.
        node(L"Sim", L"Sim.Sub", false);
        tag(L"Sim.Sub", L"Sim.Sub.long", VT_I4);
        node(L"", L"Still", false);
        tag(L"Still", L"Still.long", VT_I4);
        node(L"", L"Empty", true);
    }

    // Branch and record get the same id, so the address space and the tree describe the same node.
    void node(const std::wstring& parent, const std::wstring& id, bool simulate)
    {
        space.addBranch(id);
        tree.appendRecord(parent, id, nullptr, 0, 0, 0, 0, false, simulate, false);
    }
    void tag(const std::wstring& parent, const std::wstring& id, VARTYPE type)
    {
        const auto leaf = space.addLeaf(id);
        // A failed assertion leaves only this helper; SetUp still goes on with the next tag.
        ASSERT_EQ(leaf->changeDataType(type), S_OK);
        if (type == VT_BSTR) {
            Variant text;
            text.vt = VT_BSTR;
            text.bstrVal = ::SysAllocString(L"as loaded");
            ASSERT_EQ(ferrox::modbus::setTagValue(space, id, false, text), 0);
        }
        // Set after the text is stored, so 64 is what the leaf ends up with; tags the simulation
        // must not touch are later expected to still have it.
        leaf->setQuality(64);
        tree.appendRecord(parent, id, nullptr, 0, 3, 0, 0, true, false, true);
    }
    Reading read(const std::wstring& id)
    {
        Reading r;
        FILETIME t{};
        // Not an ASSERT, which needs a function returning void.
        EXPECT_EQ(space.getLeaf(id)->read(&r.value, &r.quality, &t), S_OK);
        // Joins the two 32-bit halves into one comparable number: high 1 and low 2 give
        // 4294967298.
        r.time = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return r;
    }

    // Declared before the tree, so the tree and its simulation thread are gone before the space is
    // destroyed.
    AddressSpace space;
    CServerTree tree{std::make_unique<fxl::opc::ServerKind>(), space};
};

TEST_F(Simulation, simulatingNodesGetFreshValuesInTheirRangesAndNothingElseChanges)
{
    // The starting values are read before the simulation runs, as the later comparisons depend on
    // them.
    const Reading stillBefore = read(L"Still.long");
    const Reading subBefore = read(L"Sim.Sub.long");
    const Reading textBefore = read(L"Sim.text");
    const Reading longBefore = read(L"Sim.long");
    const Reading byteBefore = read(L"Sim.byte"), floatBefore = read(L"Sim.float"), doubleBefore = read(L"Sim.double");
    tree.toggleSimulation(false);
    ASSERT_TRUE(tree.isSimulationRunning());

    // Several passes: every value seen lies in its type's range, is finite and good.
    std::uint64_t lastTime = longBefore.time;
    int passesSeen = 0;
    const auto until = Clock::now() + 10s;
    while (passesSeen < 4 && Clock::now() < until) {
        const Reading b = read(L"Sim.byte"), l = read(L"Sim.long"), f = read(L"Sim.float"), d = read(L"Sim.double");
        // The tags are read one after another: a first pass may have stored some of them only.
        const bool allStored =
            b.time != byteBefore.time && f.time != floatBefore.time && d.time != doubleBefore.time;
        // Counts a pass only when the long tag has a new time and the other three have been stored
        // at least once. If the double is still unstored, lastTime stays as it was, so the same
        // pass is looked at again after the sleep.
        if (l.time == lastTime || !allStored) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        lastTime = l.time;
        ++passesSeen;
        const std::pair<const Reading*, VARTYPE> expected[] = {{&b, VT_I1}, {&l, VT_I4}, {&f, VT_R4}, {&d, VT_R8}};
        for (const auto& [r, type] : expected) {
            EXPECT_EQ(r->value.vt, type);
            EXPECT_TRUE(fxtest::inSimulatedRange(r->value)) << "type " << type;
        }
        for (const Reading* r : {&b, &l, &f, &d})
            EXPECT_EQ(r->quality, ferrox::modbus::qualityGood);
    }
    // The loop also ends at the deadline; without this check a simulation that never stored would
    // pass unnoticed.
    EXPECT_EQ(passesSeen, 4) << "the simulation did not pass again and again";

    tree.toggleSimulation(false);
    EXPECT_FALSE(tree.isSimulationRunning());
    // Read after the toggle has stopped the thread, so any later change of the time would be a
    // store that should not happen.
    const Reading stopped = read(L"Sim.long");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(read(L"Sim.long").time, stopped.time) << "a stopped simulation still stores";

    for (const auto& [id, before] : {std::pair{L"Still.long", &stillBefore}, std::pair{L"Sim.Sub.long", &subBefore},
                                     std::pair{L"Sim.text", &textBefore}}) {
        SCOPED_TRACE(id);
        const Reading after = read(id);
        EXPECT_EQ(after.quality, 64);
        EXPECT_EQ(after.time, before->time);
        EXPECT_EQ(after.value.vt, before->value.vt);
    }
    EXPECT_EQ(std::wstring(read(L"Sim.text").value.bstrVal), L"as loaded");
}

// A Modbus TCP node that simulates: its tags get simulated values as those of any node.
TEST_F(Simulation, aSimulatingModbusTcpNodeGetsSimulatedValues)
{
    ASSERT_EQ(tree.addTcpNode(L"", L"Meter", L"127.0.0.1", 502, 1, true), 0);
    // Nothing toggled the simulation here: adding a node that simulates started it.
    EXPECT_TRUE(tree.isSimulationRunning());
    VARIANT zero{};
    zero.vt = VT_I4;
    ASSERT_EQ(tree.addTag(L"Meter", L"Meter.float", VT_R4, zero, 0, 3, 0, 0), 0);
    // The simulation is already running, so this may be a simulated value; the loop therefore
    // counts changes from this time on and assumes nothing about the first value.
    const Reading before = read(L"Meter.float");
    int changes = 0;
    std::uint64_t last = before.time;
    const auto until = Clock::now() + 10s;
    while (changes < 3 && Clock::now() < until) {
        const Reading r = read(L"Meter.float");
        if (r.time != last) {
            last = r.time;
            ++changes;
            EXPECT_EQ(r.quality, ferrox::modbus::qualityGood);
            EXPECT_TRUE(fxtest::inSimulatedRange(r.value));
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(changes, 3);
    tree.stopThreads();
}

// Tags added through the editor, one by one or as a series, while a node simulates: the
// simulation pauses for the additions and takes the new tags from its next pass.
TEST(SimulationAroundEditing, pausesForTagAdditionsAndThenSimulatesTheNewTags)
{
    AddressSpace space;
    space.finalConstruct(L".");
    CServerTree model{std::make_unique<fxl::opc::ServerKind>(), space};
    fixture::FakeTree tree;
    fixture::FakeWindow window;
    // Declared last, so it is destroyed first, while the model, tree and window it was given still
    // exist.
    ConfigEditor editor{model, tree, window};
    const auto simulated = [&](const std::wstring& id) {
        Variant v;
        std::uint16_t quality = 0;
        const auto leaf = space.findLeaf(id);
        // The leaf may not exist yet, so the null test comes first; the time is not needed and is
        // passed as null.
        return leaf && SUCCEEDED(leaf->read(&v, &quality, nullptr)) && quality == ferrox::modbus::qualityGood &&
               fxtest::inSimulatedRange(v);
    };
    const auto eventually = [](const std::function<bool()>& ok) {
        // The sleep sits in the loop's step, so the condition is tried at once and then about
        // every 10 ms until it holds or 10 seconds are over.
        for (const auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (ok())
                return true;
        return false;
    };

    // With the root selected the new node gets the plain id Sim; the tag added next becomes Sim.a.
    tree.selectItem(tree.rootItem());
    ASSERT_NE(editor.addEmptyNode(L"Sim", true), 0u);
    EXPECT_TRUE(model.isSimulationRunning());
    editor.addTag(L"a", 3, fixture::i4(0), 0, 3, 0, 0);
    EXPECT_TRUE(model.isSimulationRunning());
    EXPECT_TRUE(eventually([&] { return simulated(L"Sim.a"); }));

    editor.addTagSeries(L"s", 4, 200, 1, 3, 10);
    // Between the first and the last tag of the series (records: Sim, a, then the series).
    bool ranDuringSeries = false;
    while (editor.isSeriesRunning()) {
        // The count is read on both sides of the flag, and the full table has 2 + 200 = 202
        // records. Counts of 50 and 52 prove the flag was read within the series; 150 and 202 do
        // not, as the simulation may rightly have resumed by then, so that sample is ignored.
        const std::size_t before = model.recordCount();
        const bool running = model.isSimulationRunning();
        const std::size_t after = model.recordCount();
        if (before > 2 && after < 202 && running)
            ranDuringSeries = true;
        std::this_thread::sleep_for(1ms);
    }
    editor.stopSeries();
    // Work posted to the fake window is run here, before the state after the series is checked.
    window.runPosted();
    EXPECT_FALSE(ranDuringSeries);
    EXPECT_TRUE(model.isSimulationRunning());
    // The first and last tag of the series stand for the new ones, and the older tag shows that it
    // is still simulated after the pause.
    EXPECT_TRUE(eventually([&] { return simulated(L"Sim.s1") && simulated(L"Sim.s200") && simulated(L"Sim.a"); }));
    model.stopThreads();
}

} // namespace
