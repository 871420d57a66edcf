// The polling threads of a server tree with Modbus TCP nodes, against two slaves that
// tools/modbus_tcp_test.sh starts on 127.0.0.1: pymodbus (units 17, 18, 19) and a slave of our
// own that misbehaves as its control file says (tools/modbus_tcp_fault_slave.py).
#include <winsock2.h>

#include "ferrox/acquisition/polling.h"
#include "ferrox/acquisition/tcp_polling.h"
#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/server_tree.h"
#include "ferrox/modbus/link_statistics.h"
#include "ferrox/transport/modbus_port.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/os/win32/com/variant.h"
#include "tests/support/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using fxl::os::win32::com::Variant;
using Clock = std::chrono::steady_clock;

// A std::string must not be built from a null pointer, so an unset variable gives an empty one.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// std::stoi throws when the variable is not set, so a run without the script fails and does not
// poll some other port.
std::int32_t slavePort()
{
    return std::stoi(environment("FX_TCP_SLAVE_PORT"));
}

std::int32_t faultPort()
{
    return std::stoi(environment("FX_TCP_FAULT_PORT"));
}

// The ASSERTs end only this helper, not the test that called it.
void writeControl(const char* variable, const std::string& text)
{
    const std::string path = environment(variable);
    ASSERT_FALSE(path.empty()) << "no control file in " << variable;
    // Replaced whole, so that the slave never reads half of it.
    const std::string next = path + ".new";
    // The stream is a temporary and closes at the end of this statement. It has to be closed
    // before the move, since Windows does not rename a file that is open this way.
    std::ofstream(next, std::ios::trunc) << text << "\n";
    ASSERT_TRUE(::MoveFileExA(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
}

void faultMode(const std::string& mode)
{
    writeControl("FX_TCP_FAULT_CONTROL", mode);
}

struct Reading {
    Variant value;
    std::uint16_t quality = 0;
    // A value that does not convert gives a number that no tag expects, so it can never pass for a
    // match. An empty value converts to 0, which is why the checks look at the quality as well.
    double number() const
    {
        Variant r8;
        if (FAILED(::VariantChangeType(&r8, const_cast<Variant*>(&value), 0, VT_R8)))
            return -1e300;
        return r8.dblVal;
    }
};

// One tag and the value its slave holds for it. Object type 1 reads bits, 3 and 4 read registers.
struct TcpTag {
    std::wstring name;
    std::int32_t objectType;
    std::int32_t address;
    VARTYPE type;
    double expected;
};

// Runs a whole server tree with its request and response threads. The tests add nodes, call
// start() and then watch the leaves, which is all they see of the polling apart from its counters.
// The address space is one for the process, so TearDown has to delete each node or the next test
// would find it.
class TcpPolled : public testing::Test {
protected:
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    // The slaves are set to answer before the tree exists, because they outlive a test and may
    // still be in the mode that the last one chose.
    void SetUp() override
    {
        faultMode("good");
        writeControl("FX_TCP_SLAVE_CONTROL", "answer");
        polling_ = std::make_shared<modbus::Polling>();
        // The thread bodies capture this local copy by value, so each of them keeps the Polling
        // alive and none depends on the fixture's own pointer.
        auto polling = polling_;
        config::ThreadBodies bodies{
            [polling](std::stop_token s, config::CServerTree& t) { config::requestThread(s, t, *polling); },
            [polling](std::stop_token s, config::CServerTree& t) { config::responseThread(s, t, *polling); },
            config::simulationThread,
            [polling](const config::PortPtr& port) { polling->releasePort(port); },
        };
        tree_ = std::make_unique<config::CServerTree>(std::make_unique<fxl::opc::ServerKind>(), space(), bodies);
    }

    // The order matters: the watcher reads the leaves, so it ends first. The polling threads stop
    // next, and only then are the nodes deleted and the tree destroyed.
    void TearDown() override
    {
        stopWatching();
        tree_->stopThreads();
        for (const std::wstring& node : nodes_)
            tree_->deleteItem(node);
        tree_.reset();
        faultMode("good");
        writeControl("FX_TCP_SLAVE_CONTROL", "answer");
    }

    static AddressSpace& space() { return AddressSpace::getInstance(); }

    // Adds the node and its tags and notes them for the checks and for TearDown. An ASSERT here
    // returns only from this method, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    void addNode(const std::wstring& node, const std::wstring& ip, std::int32_t port, std::int32_t unit,
                 const std::vector<TcpTag>& tags)
    {
        ASSERT_EQ(tree_->addTcpNode(L"", node, ip, port, unit, false), 0);
        // Noted only once the tree has taken the node, and before its tags, so that TearDown also
        // deletes a node whose tags failed.
        nodes_.push_back(node);
        for (const TcpTag& t : tags) {
            VARIANT zero{};
            zero.vt = VT_I4;
            ASSERT_EQ(tree_->addTag(node, node + L"." + t.name, t.type, zero, 0, t.objectType, t.address, 0), 0);
            tags_.push_back({node, t});
        }
    }

    // The response thread goes first, so that it is already started when the first request goes
    // out.
    void start()
    {
        tree_->startResponseThread();
        tree_->startRequestThread();
    }

    // An id without a leaf gives quality 0, so it never counts as good.
    static Reading read(const std::wstring& id)
    {
        Reading r;
        FILETIME t{};
        if (const auto leaf = space().findLeaf(id))
            leaf->read(&r.value, &r.quality, &t);
        return r;
    }

    // Stops at the first tag that fails. With no tags noted it returns true, so a test that adds
    // its tags by hand is not covered by it.
    bool all(const std::function<bool(const TcpTag&, const Reading&)>& ok) const
    {
        for (const auto& [node, t] : tags_)
            if (!ok(t, read(node + L"." + t.name)))
                return false;
        return true;
    }

    // The numbers are compared exactly. That works because the expected values are small whole
    // numbers, which a VT_R4 holds without rounding.
    bool allGood() const
    {
        return all([](const TcpTag& t, const Reading& r) { return r.quality == 192 && r.number() == t.expected; });
    }

    bool allQuality(std::uint16_t quality) const
    {
        return all([&](const TcpTag&, const Reading& r) { return r.quality == quality; });
    }

    static bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s)
    {
        return fxtest::waitFor(ok, limit);
    }

    // From now on a tag with good quality must always hold the slave's value.
    void watch()
    {
        // The thread reads tags_ without a lock, so nodes must be added before watch() is called.
        watcher_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // The callback returns true even for a wrong value, so that all() goes on to the
                // remaining tags.
                all([&](const TcpTag& t, const Reading& r) {
                    if (r.quality == 192 && r.number() != t.expected) {
                        std::lock_guard lock(mutex_);
                        wrong_.push_back(t.name + L"=" + std::to_wstring(r.number()));
                    }
                    return true;
                });
                std::this_thread::sleep_for(2ms);
            }
        });
    }

    // Also runs in tests that never called watch(): a default jthread ignores the stop request and
    // is not joinable, and the list is empty.
    void stopWatching()
    {
        watcher_.request_stop();
        if (watcher_.joinable())
            watcher_.join();
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(wrong_.empty()) << "a good quality with a wrong value: " << testing::PrintToString(wrong_);
    }

    std::shared_ptr<modbus::Polling> polling_;
    std::unique_ptr<config::CServerTree> tree_;
    std::vector<std::wstring> nodes_;
    // Each tag with the node it belongs to, since the leaf's id is made of both names.
    std::vector<std::pair<std::wstring, TcpTag>> tags_;
    // Guards wrong_ only.
    std::mutex mutex_;
    std::vector<std::wstring> wrong_;
    // Declared last and so destroyed first: its destructor joins the thread while the members that
    // the thread uses still exist.
    std::jthread watcher_;
};

// The fault slave: registers hold 1000 + address, bits address % 2; a wrong answer carries 2989.
const std::vector<TcpTag> faultTags = {
    {L"h0", 3, 0, VT_I4, 1000}, {L"h1", 3, 1, VT_R4, 1001}, {L"h3", 3, 3, VT_R8, 1003},
    {L"c0", 1, 0, VT_I4, 0},    {L"c1", 1, 1, VT_I1, 1},    {L"i7", 4, 7, VT_I4, 1007},
};

// Goes through the faults on one node without restarting anything, so each round also shows that
// the one before left no damage. The watcher runs throughout and catches a wrong value that
// appears even briefly with good quality.
TEST_F(TcpPolled, everyFaultGivesItsQualityKeepsTheValuesAndTheConnectionRecovers)
{
    struct Fault {
        const char* mode;
        std::uint16_t quality; // while it lasts; 192: the values stay good
    };
    // An exception is an answer of the device and gives 0x0C. Where no usable answer arrives, the
    // tags get 0x18. A reply in pieces or a late one costs nothing.
    const Fault faults[] = {
        {"silent", 0x18},   {"close", 0x18},     {"reset", 0x18},       {"wrongtid", 0x18},
        {"wrongunit", 0x18}, {"shortlen", 0x18}, {"longlen", 0x18},     {"badprotocol", 0x18},
        {"garbage", 0x18},  {"exception", 0x0C}, {"pieces", 192},       {"late", 192},
    };
    ASSERT_NO_FATAL_FAILURE(addNode(L"Dev", L"127.0.0.1", faultPort(), 1, faultTags));
    start();
    watch();
    ASSERT_TRUE(eventually([&] { return allGood(); }));
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.mode);
        faultMode(f.mode);
        // Here the tags are good before and after, so waiting for a change would prove nothing.
        // The counters show instead that replies kept coming in the 1.5 s and that the connection
        // was not lost.
        if (f.quality == 192) {
            const auto before = polling_->tcpCounters();
            std::this_thread::sleep_for(1500ms);
            const auto after = polling_->tcpCounters();
            EXPECT_TRUE(allGood());
            EXPECT_GT(after.good, before.good);
            EXPECT_EQ(after.lostConnections, before.lostConnections);
            // Made a std::string because comparing two char pointers would compare addresses.
            if (std::string(f.mode) == "late") {
                EXPECT_GT(after.lateReplies, before.lateReplies);
            }
        } else {
            EXPECT_TRUE(eventually([&] { return allQuality(f.quality); }, 10s));
            // The values stay as they were.
            EXPECT_TRUE(all([](const TcpTag& t, const Reading& r) { return r.number() == t.expected; }));
        }
        // Each fault starts from good tags. Otherwise the 0x18 of one fault would already satisfy
        // the wait for the next.
        faultMode("good");
        EXPECT_TRUE(eventually([&] { return allGood(); })) << "no recovery";
    }
}

// Three nodes at one address and port must lead to a single connect, with each reply going to the
// node whose unit was asked.
TEST_F(TcpPolled, nodesAtOneAddressShareOneConnectionWithTheirOwnUnits)
{
    ASSERT_NO_FATAL_FAILURE(addNode(L"U17", L"127.0.0.1", slavePort(), 17,
                                    {{L"h0", 3, 0, VT_I4, 0x1234}, {L"h1", 3, 1, VT_I4, 200}, {L"c2", 1, 2, VT_I4, 1}}));
    // 18 + 256 is 274, whose low byte is 18. These registers hold unit * 256 + address, so h2 is
    // expected to be 4610, and a reply credited to another unit would show up as a wrong value.
    ASSERT_NO_FATAL_FAILURE(addNode(L"U18", L"127.0.0.1", slavePort(), 18 + 256, // addressed as unit 18
                                    {{L"h0", 3, 0, VT_I4, 18 * 256}, {L"h2", 3, 2, VT_R4, 18 * 256 + 2}}));
    ASSERT_NO_FATAL_FAILURE(
        addNode(L"U19", L"127.0.0.1", slavePort(), 19, {{L"i104", 4, 104, VT_I4, 19 * 256 + 104}}));
    start();
    watch();
    ASSERT_TRUE(eventually([&] { return allGood(); }));
    const auto counters = polling_->tcpCounters();
    EXPECT_EQ(counters.connects, 1u);
    EXPECT_EQ(counters.lostConnections, 0u);

    // One unit silent: its tags time out, the connection is opened again, and they come back.
    writeControl("FX_TCP_SLAVE_CONTROL", "silent 18");
    // Looks at the tags of U18 only: the connection is shared, so reopening it may touch the
    // others for a moment too.
    EXPECT_TRUE(eventually([&] {
        return read(L"U18.h0").quality == 0x18 && read(L"U18.h2").quality == 0x18;
    }));
    writeControl("FX_TCP_SLAVE_CONTROL", "answer");
    EXPECT_TRUE(eventually([&] { return allGood(); }));
}

// A silent unit behind a shared connection is set aside after its time-outs in a row: the
// connection then stays up for the others, and the unit is polled again once it answers. The
// connection's and the nodes' counters tell which.
TEST_F(TcpPolled, aSilentUnitIsSetAsideAndTheOthersKeepTheirConnection)
{
    // Two time-outs in a row set the unit aside for 15 s. The node is added by hand because
    // addNode() takes no such settings. Its tag is therefore not in tags_, and allGood() speaks
    // for U17 alone.
    ASSERT_EQ(tree_->addTcpNode(L"", L"U18", L"127.0.0.1", slavePort(), 18, false, {2, 15}), 0);
    nodes_.push_back(L"U18");
    VARIANT zero{};
    zero.vt = VT_I4;
    ASSERT_EQ(tree_->addTag(L"U18", L"U18.h0", VT_I4, zero, 0, 3, 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(addNode(L"U17", L"127.0.0.1", slavePort(), 17, {{L"h0", 3, 0, VT_I4, 0x1234}}));
    start();
    ASSERT_TRUE(eventually([&] { return allGood() && read(L"U18.h0").quality == 192; }));
    // Fetched once and read again later while the polling goes on, so the checks below see the
    // counters move.
    const auto silent = tree_->nodeDiagnostics(L"U18");
    const auto other = tree_->nodeDiagnostics(L"U17");
    const auto connection = tree_->portOf(L"U17");
    ASSERT_TRUE(silent && other && connection);
    EXPECT_EQ(tree_->portOf(L"U18"), connection);

    writeControl("FX_TCP_SLAVE_CONTROL", "silent 18");
    ASSERT_TRUE(eventually([&] { return silent->setAside.isSetAside(); }));
    EXPECT_EQ(read(L"U18.h0").quality, 0x18);
    // A time-out counts for the node and for the connection it went over, but not for the other
    // node on that connection.
    EXPECT_GE(silent->statistics.snapshot().timeouts, 2u);
    EXPECT_GE(connection->statistics().snapshot().timeouts, 2u);
    EXPECT_EQ(other->statistics.snapshot().timeouts, 0u);

    // Well inside its 15 s the others are polled on one connection, the silent unit not at all.
    ASSERT_TRUE(eventually([&] { return allGood(); }));
    // Taken after the unit was set aside, so that the requests which led to it are not counted as
    // new ones.
    const auto lost = polling_->tcpCounters().lostConnections;
    const auto asked = silent->statistics.snapshot().requests;
    const auto good = other->statistics.snapshot().good;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(allGood());
    EXPECT_EQ(polling_->tcpCounters().lostConnections, lost);
    EXPECT_EQ(silent->statistics.snapshot().requests, asked);
    // More than two further good replies show that U17 was polled repeatedly in that second, not
    // just once.
    EXPECT_GT(other->statistics.snapshot().good, good + 2);

    writeControl("FX_TCP_SLAVE_CONTROL", "answer");
    // The limit has to cover what is left of the 15 s and the poll that follows.
    EXPECT_TRUE(eventually([&] { return read(L"U18.h0").quality == 192 && !silent->setAside.isSetAside(); }, 40s));
    EXPECT_TRUE(allGood());
}

TEST_F(TcpPolled, anAddressTheDeviceDoesNotHaveGivesAnException)
{
    // pymodbus holds 10 holding registers: one beyond them is refused with exception 2.
    ASSERT_NO_FATAL_FAILURE(addNode(L"Dev", L"127.0.0.1", slavePort(), 17, {{L"h50", 3, 50, VT_I4, 0}}));
    start();
    EXPECT_TRUE(eventually([&] { return allQuality(0x0C); }));
    // An exception is a complete, valid reply, so it is no reason to drop the connection.
    EXPECT_EQ(polling_->tcpCounters().lostConnections, 0u);
}

TEST_F(TcpPolled, noListenerAndAnUnreachableAddressNeverHoldUpTheCaller)
{
    // A port bound but not listening refuses connections.
    const SOCKET bound = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(bound, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The socket was bound to port 0, which lets the system choose a free one. getsockname tells
    // which it was.
    int size = sizeof at;
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const std::int32_t unused = ntohs(at.sin_port);

    const auto began = Clock::now();
    ASSERT_NO_FATAL_FAILURE(addNode(L"None", L"127.0.0.1", unused, 1, {{L"h0", 3, 0, VT_I4, 0}}));
    // The fault slave listens on 127.0.0.1 only.
    ASSERT_NO_FATAL_FAILURE(addNode(L"Away", L"127.0.0.2", faultPort(), 1, {{L"h0", 3, 0, VT_I4, 0}}));
    start();
    // Covers adding both nodes and starting the threads, so neither may wait for a connect.
    EXPECT_LT(Clock::now() - began, 500ms);
    EXPECT_TRUE(eventually([&] { return allQuality(0x18); }));
    const auto counters = polling_->tcpCounters();
    // At least one failure for each of the two addresses.
    EXPECT_GE(counters.connectFailures, 2u);
    EXPECT_EQ(counters.connects, 0u);

    // Deleting a node whose connection keeps failing returns at once.
    const auto deleting = Clock::now();
    tree_->deleteItem(L"Away");
    EXPECT_LT(Clock::now() - deleting, 200ms);
    ::closesocket(bound);
}

TEST_F(TcpPolled, aDeviceThatComesBackIsPolledAgainWithinAPassOfItsReturn)
{
    ASSERT_NO_FATAL_FAILURE(addNode(L"Dev", L"127.0.0.1", faultPort(), 1, faultTags));
    start();
    ASSERT_TRUE(eventually([&] { return allGood(); }));
    faultMode("close");
    // All tags must be seen bad first. Otherwise the wait for good tags below could end at once on
    // the values from before the failure.
    ASSERT_TRUE(eventually([&] { return allQuality(0x18); }));
    faultMode("good");
    // The first retry comes 1 s after the failure; its pass brings every tag back.
    const auto back = Clock::now();
    ASSERT_TRUE(eventually([&] { return allGood(); }));
    // Leaves about 2 s beyond the retry for the pass itself.
    EXPECT_LT(Clock::now() - back, 3s);
}

} // namespace

// Winsock is started here because one test opens a socket of its own before any polling has begun.
int main(int argc, char** argv)
{
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    ::WSACleanup();
    return rc;
}
