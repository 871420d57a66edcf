/*
 * Checks the record table of the server tree and the worker threads it runs. The table tests
 * append records, then compare what the tree and the views taken from it say about children,
 * protocols and removals; one of them keeps three threads reading while the main thread adds and
 * removes. The thread tests hand the tree bodies that count, so starts and ends can be read from
 * counters that outlive the tree. A last test covers the pause that a stop request cuts short.
 */
#include "editor_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fixture;
using fxl::opc::address_space::AddressSpace;
using Ids = std::vector<std::wstring>;

ThreadBodies noThreads() { return {}; }

struct Table : ::testing::Test {
    Table() { space.finalConstruct(L"."); }
    // Declared before the tree, which is built on it, so it is constructed first and destroyed
    // last.
    AddressSpace space;
    CServerTree tree{std::make_unique<fxl::opc::ServerKind>(), space, noThreads()};

    void node(const std::wstring& parent, const std::wstring& id, std::int32_t protocol = 0)
    {
        tree.appendRecord(parent, id, nullptr, protocol, 0, 0, 0, false, false, false);
    }
    // The parent must be appended first, since the tag copies its protocol: under a node with
    // protocol 1 the tag gets 1, under the empty root id it gets 0.
    void tag(const std::wstring& parent, const std::wstring& id, std::int32_t address = 0)
    {
        tree.appendRecord(parent, id, nullptr, tree.getProtocol(parent), 3, 0, address, true, false, true);
    }
    Ids children(const std::wstring& parent)
    {
        // Starts with one blank record, so a call that appended instead of replacing would show up
        // in every comparison.
        std::vector<tagTree> out(1);
        tree.collectChildren(parent, out);
        Ids ids;
        for (const auto& r : out)
            ids.push_back(r.itemId);
        return ids;
    }
};

TEST_F(Table, collectsDirectChildrenInTableOrder)
{
    node(L"", L"Line2", 1);
    tag(L"Line2", L"Line2.Temp");
    node(L"Line2", L"Line2.Pump1");
    tag(L"Line2.Pump1", L"Line2.Pump1.Pressure");
    tag(L"", L"Top");
    tag(L"Line2", L"Line2.Flow");
    node(L"", L"Empty");

    // Pressure is missing because its parent is Line2.Pump1: only records whose parent id equals
    // the given one count, not deeper descendants.
    EXPECT_EQ(children(L"Line2"), (Ids{L"Line2.Temp", L"Line2.Pump1", L"Line2.Flow"}));
    EXPECT_EQ(children(L""), (Ids{L"Line2", L"Top", L"Empty"}));
    EXPECT_EQ(children(L"Empty"), Ids{});
    EXPECT_EQ(children(L"line2"), Ids{}); // ids compare case-sensitively

    // The leftover entry must be gone after the call, and Pump1 must be left out because it is a
    // node.
    Ids tags{L"stale"};
    tree.collectChildTagIds(L"Line2", tags);
    EXPECT_EQ(tags, (Ids{L"Line2.Temp", L"Line2.Flow"}));
    tree.collectChildTagIds(L"", tags);
    EXPECT_EQ(tags, Ids{L"Top"});

    const TableView view = tree.view();
    std::vector<RecordPtr> viewed;
    view.collectChildren(L"Line2.Pump1", viewed);
    ASSERT_EQ(viewed.size(), 1u);
    EXPECT_EQ(viewed[0]->itemId, L"Line2.Pump1.Pressure");
    view.collectChildTagIds(L"", tags);
    EXPECT_EQ(tags, Ids{L"Top"});
}

TEST_F(Table, protocolOfTheFirstRecordWithTheId)
{
    node(L"", L"Rtu", 1);
    node(L"", L"Tcp", 2);
    // An unknown protocol number is kept as it is, but its text is the same "None" that a missing
    // id gives.
    node(L"", L"Odd", 7);
    tag(L"Rtu", L"Rtu.T");
    tag(L"", L"Top");
    struct Case {
        const wchar_t* id;
        std::int32_t protocol;
        const wchar_t* text;
    };
    for (const Case& c : {Case{L"Rtu", 1, L"Modbus RTU"}, Case{L"Tcp", 2, L"Modbus TCP"}, Case{L"Odd", 7, L"None"},
                          Case{L"Rtu.T", 1, L"Modbus RTU"}, Case{L"Top", 0, L"None"}, Case{L"Nothing", 0, L"None"},
                          Case{L"", 0, L"None"}}) {
        EXPECT_EQ(tree.getProtocol(c.id), c.protocol) << c.id;
        EXPECT_EQ(tree.getProtocolText(c.id), c.text) << c.id;
    }

    // A second record with the same id answers once the first is gone.
    node(L"", L"Rtu", 2);
    // The earlier record in table order wins while both exist.
    EXPECT_EQ(tree.getProtocol(L"Rtu"), 1);
    tree.removeRecord(0);
    EXPECT_EQ(tree.getProtocol(L"Rtu"), 2);
    // Six records were appended and one removed, so the second Rtu is now at index 4, the last;
    // without it the id is unknown and the answer is 0.
    tree.removeRecord(tree.recordCount() - 1);
    EXPECT_EQ(tree.getProtocol(L"Rtu"), 0);
}

TEST_F(Table, removalMovesLaterRecordsUp)
{
    node(L"", L"A");
    node(L"", L"B");
    node(L"", L"C");
    tree.removeRecord(1);
    tree.removeRecord(9); // past the end: nothing
    ASSERT_EQ(tree.recordCount(), 2u);
    EXPECT_EQ(tree.record(0)->itemId, L"A");
    EXPECT_EQ(tree.record(1)->itemId, L"C");
    // C moved from index 2 to 1, so index 2 is past the end and gives null.
    EXPECT_EQ(tree.record(2), nullptr);
    EXPECT_EQ(children(L""), (Ids{L"A", L"C"}));
}

TEST_F(Table, aRecordTakenStaysValidAfterItsRemoval)
{
    auto port = std::make_shared<ferrox::modbus::ModbusPort>(ferrox::modbus::protocolRtu);
    tree.appendRecord(L"", L"N", port, 1, 0, 5, 0, false, true, false);
    // Both the shared record and the view are taken before the removal; the view then still counts
    // 1 record while the tree counts 0.
    const RecordPtr kept = tree.record(0);
    const TableView before = tree.view();
    tree.removeRecord(0);
    EXPECT_EQ(tree.recordCount(), 0u);
    EXPECT_EQ(before.size(), 1u);
    EXPECT_EQ(kept->itemId, L"N");
    EXPECT_EQ(kept->slave, 5);
    EXPECT_EQ(kept->simulate, 1);
    EXPECT_EQ(kept->port, port);
}

// Walkers read whole records only: every record they see is one that was appended, complete.
TEST_F(Table, walkersSeeWholeRecordsWhileTheTableChanges)
{
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<long> passes{0};
    auto walker = [&](int kind) {
        std::vector<tagTree> copies;
        std::vector<std::wstring> ids;
        std::vector<RecordPtr> shared;
        while (!done) {
            switch (kind) {
            case 0:
                tree.collectChildren(L"N", copies);
                // A tag's id is built from its address, for example N.T7 with address 7, so a
                // record mixed from two others would not match itself.
                for (const auto& r : copies)
                    if (r.parentId != L"N" || r.itemId != L"N.T" + std::to_wstring(r.address) || r.objectType != 3)
                        ++faults;
                break;
            case 1:
                tree.collectChildTagIds(L"N", ids);
                for (const auto& id : ids)
                    if (!id.starts_with(L"N.T"))
                        ++faults;
                break;
            default: {
                const TableView v = tree.view();
                // The node N has the empty parent id, so the parent check applies to tags only.
                for (const RecordPtr& r : v.records())
                    if (!r || (r->isTag && r->parentId != L"N"))
                        ++faults;
                v.collectChildren(L"N", shared);
            }
            }
            ++passes;
        }
    };
    // Declared after everything the walkers capture by reference, so these threads are joined
    // before that data goes away.
    std::vector<std::jthread> walkers;
    for (int k = 0; k < 3; ++k)
        walkers.emplace_back(walker, k);

    node(L"", L"N");
    for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < 20; ++i)
            tag(L"N", L"N.T" + std::to_wstring(i), i);
        // Removes from the middle to disturb the walkers: with 21 records index 11 goes, with 3
        // index 2, with 2 index 1. Index 0 is never picked, so N stays and each round starts from
        // it alone.
        while (tree.recordCount() > 1)
            tree.removeRecord(tree.recordCount() / 2 + 1 < tree.recordCount() ? tree.recordCount() / 2 + 1 : 1);
    }
    // Must come before the clear, which joins: the walkers take no stop token and leave their loop
    // only through this flag.
    done = true;
    walkers.clear();
    EXPECT_EQ(faults, 0);
    // Without a finished pass, zero faults would prove nothing.
    EXPECT_GT(passes, 0);
}

struct Threads : ::testing::Test {
    Threads() { space.finalConstruct(L"."); }
    ThreadBodies bodies() { return {countingBody(request), countingBody(response), countingBody(simulation)}; }

    AddressSpace space;
    // Each test holds its tree as a local, so the tree's destructor has waited for the bodies
    // before these counters are destroyed.
    Counter request, response, simulation;
};

TEST_F(Threads, simulationTogglesAndForceOnlyStops)
{
    CServerTree tree(std::make_unique<fxl::opc::ServerKind>(), space, bodies());
    tree.toggleSimulation(false);
    EXPECT_TRUE(tree.isSimulationRunning());
    tree.toggleSimulation(false);
    EXPECT_FALSE(tree.isSimulationRunning());
    EXPECT_EQ(simulation.running, 0); // stopped and waited for
    // With true the call can only stop, so a simulation already stopped stays stopped.
    tree.toggleSimulation(true);
    EXPECT_FALSE(tree.isSimulationRunning());
    tree.toggleSimulation(false);
    tree.toggleSimulation(true);
    EXPECT_FALSE(tree.isSimulationRunning());
    // Of the five calls only the first and the fourth started a body.
    EXPECT_EQ(simulation.started, 2);
    EXPECT_EQ(simulation.running, 0);
}

TEST_F(Threads, withoutAServerKindNoSimulationStarts)
{
    CServerTree tree(nullptr, space, bodies());
    tree.toggleSimulation(false);
    EXPECT_FALSE(tree.isSimulationRunning());
    EXPECT_EQ(simulation.started, 0);
}

TEST_F(Threads, stopThreadsEndsEveryThreadAndTheyCanStartAgain)
{
    {
        CServerTree tree(std::make_unique<fxl::opc::ServerKind>(), space, bodies());
        tree.startResponseThread();
        tree.startRequestThread();
        tree.startRequestThread(); // already running: no second one
        tree.toggleSimulation(false);
        EXPECT_TRUE(tree.isRequestRunning() && tree.isResponseRunning() && tree.isSimulationRunning());
        tree.stopThreads();
        EXPECT_FALSE(tree.isRequestRunning() || tree.isResponseRunning() || tree.isSimulationRunning());
        EXPECT_EQ(request.running + response.running + simulation.running, 0);
        EXPECT_EQ(request.started, 1);

        // Starting after stopThreads must work, which brings the request count from 1 to 2 below.
        tree.startRequestThread();
        tree.toggleSimulation(false);
    }
    // The destructor stopped and waited for them.
    EXPECT_EQ(request.started, 2);
    EXPECT_EQ(request.running + simulation.running, 0);
}

TEST(PauseFor, endsEarlyWhenStopped)
{
    std::stop_source source;
    EXPECT_TRUE(pauseFor(source.get_token(), std::chrono::milliseconds(1)));
    source.request_stop();
    // True means the full time passed, false that a stop was requested; if the stop were ignored,
    // this would block for an hour.
    EXPECT_FALSE(pauseFor(source.get_token(), std::chrono::hours(1)));
}

} // namespace
