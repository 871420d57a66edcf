// The request and response threads of a server tree polling tools/modbus_slave.py on the COM
// port named by FX_MODBUS_PORT (started by tools/modbus_serial_test.sh). The slave is switched
// off and on through its control file (FX_SLAVE_CONTROL).
#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/server_tree.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/acquisition/tag_value.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/os/win32/com/variant.h"
#include "tests/support/serial_line.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using fxl::os::win32::com::Variant;
using Clock = std::chrono::steady_clock;

std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

const std::uint32_t baudRate = static_cast<std::uint32_t>(std::stoul(environment("FX_MODBUS_BAUD", "19200")));

std::wstring widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

std::wstring portName()
{
    return widen(environment("FX_MODBUS_PORT", "COM7"));
}

void control(const std::string& commands)
{
    const std::string path = environment("FX_SLAVE_CONTROL", "");
    ASSERT_FALSE(path.empty()) << "no control file";
    std::ofstream(path, std::ios::trunc) << commands << "\n";
}

struct PolledTag {
    std::wstring name;
    std::int32_t objectType;
    std::int32_t address;
    VARTYPE type;
    double expected; // what the slave holds
};

// Several tags per run, registers and bits, gaps, a String tag, and a run the slave lacks.
const std::vector<PolledTag> tags = {
    {L"h0", 3, 0, VT_I4, 0x1234},
    {L"h1", 3, 1, VT_I1, -56},
    {L"h3", 3, 3, VT_R8, 32768},
    {L"h2", 3, 2, VT_I4, 65535},
    {L"h8", 3, 8, VT_R4, 43981},
    {L"c2", 1, 2, VT_I1, 1},
    {L"c0", 1, 0, VT_I4, 1},
    {L"c1", 1, 1, VT_I4, 0},
    {L"c17", 1, 17, VT_I4, 1},
    {L"d1", 2, 1, VT_I4, 1},
    {L"d8", 2, 8, VT_R4, 1},
    {L"i104", 4, 104, VT_R4, 42},
    {L"i103", 4, 103, VT_I4, 32767},
    {L"i100", 4, 100, VT_I4, 1},
    {L"text", 3, 4, VT_BSTR, 0},
    {L"h500", 3, 500, VT_I4, 0}, // not in the slave
    {L"h501", 3, 501, VT_I4, 0},
};

bool isMissing(const PolledTag& t)
{
    return t.address >= 500;
}

struct Reading {
    Variant value;
    std::uint16_t quality = 0;
    std::uint64_t time = 0;
    double number() const
    {
        Variant r8;
        if (FAILED(::VariantChangeType(&r8, const_cast<Variant*>(&value), 0, VT_R8)))
            return -1e300;
        return r8.dblVal;
    }
};

// The slave as every test expects it.
const char* const restored = "hr 0 4660\nanswer";

class Polled : public testing::Test {
protected:
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    void SetUp() override
    {
        control(restored);
        polling_ = std::make_shared<modbus::Polling>();
        auto polling = polling_;
        config::ThreadBodies bodies{
            [polling](std::stop_token s, config::CServerTree& t) { config::requestThread(s, t, *polling); },
            [polling](std::stop_token s, config::CServerTree& t) { config::responseThread(s, t, *polling); },
            config::simulationThread,
        };
        tree_ = std::make_unique<config::CServerTree>(nullptr, space(), bodies);
        ASSERT_NO_FATAL_FAILURE(addNode(L"Dev", 17 + 256)); // addressed as unit 17
        for (const PolledTag& t : tags)
            ASSERT_NO_FATAL_FAILURE(addTag(L"Dev", t));
        tree_->startResponseThread();
        tree_->startRequestThread();
    }

    void TearDown() override
    {
        if (tree_)
            tree_->stopThreads();
        tree_.reset();
        for (const wchar_t* node : {L"Dev", L"Other"})
            if (space().isExistBranch(node))
                space().removeBranch(node);
        control(restored);
    }

    static AddressSpace& space() { return AddressSpace::getInstance(); }

    void addNode(const std::wstring& id, std::int32_t slave)
    {
        auto port = config::openSerialPort(portName(), static_cast<std::int32_t>(baudRate));
        ASSERT_TRUE(port) << "cannot open the slave's port";
        port_ = port;
        space().addBranch(id);
        tree_->appendRecord(L"", id, port, 1, 0, slave, 0, false, false, false);
    }

    void addTag(const std::wstring& node, const PolledTag& t)
    {
        const std::wstring id = node + L"." + t.name;
        const auto leaf = space().addLeaf(id);
        ASSERT_EQ(leaf->changeDataType(t.type), S_OK);
        if (t.type == VT_BSTR) {
            Variant text;
            text.vt = VT_BSTR;
            text.bstrVal = ::SysAllocString(L"set by hand");
            ASSERT_EQ(modbus::setTagValue(id, false, text), 0);
        }
        leaf->setQuality(64);
        tree_->appendRecord(node, id, nullptr, 1, t.objectType, 0, t.address, true, false, false);
    }

    static Reading read(const std::wstring& id)
    {
        Reading r;
        FILETIME t{};
        const auto leaf = space().findLeaf(id);
        if (leaf && SUCCEEDED(leaf->read(&r.value, &r.quality, &t)))
            r.time = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return r;
    }

    // Waits until every tag of the node satisfies `ok`; false after `limit`.
    static bool eventually(const std::function<bool()>& ok, Clock::duration limit = 15s)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (ok())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return ok();
    }

    static bool allTags(const std::function<bool(const PolledTag&, const Reading&)>& ok)
    {
        for (const PolledTag& t : tags)
            if (!ok(t, read(L"Dev." + t.name)))
                return false;
        return true;
    }

    // The String tag is never touched by polling.
    static void expectTextUntouched()
    {
        const Reading text = read(L"Dev.text");
        EXPECT_EQ(text.value.vt, VT_BSTR);
        EXPECT_EQ(std::wstring(text.value.bstrVal ? text.value.bstrVal : L""), L"set by hand");
        EXPECT_EQ(text.quality, 64);
    }

    // Every polled tag says communication failure and keeps the value it had.
    static bool commFailureWithOldValues()
    {
        return allTags([](const PolledTag& t, const Reading& r) {
            if (t.type == VT_BSTR)
                return true;
            return r.quality == modbus::qualityCommFailure && r.value.vt == t.type &&
                   r.number() == (isMissing(t) ? 0 : t.expected);
        });
    }

    static bool good(const PolledTag& t, const Reading& r)
    {
        if (t.type == VT_BSTR)
            return true;
        if (isMissing(t))
            return r.quality == modbus::qualityDeviceFailure && r.value.vt == t.type && r.number() == 0;
        return r.quality == modbus::qualityGood && r.value.vt == t.type && r.number() == t.expected;
    }

    std::shared_ptr<modbus::Polling> polling_;
    std::unique_ptr<config::CServerTree> tree_;
    std::weak_ptr<modbus::ModbusPort> port_;
};

TEST_F(Polled, devicesValuesArriveGoodAndFailuresAreToldWithTheOldValueKept)
{
    ASSERT_TRUE(eventually([] { return allTags(good); })) << "values or qualities never became right";
    expectTextUntouched();

    // Every good value that a client can see is the right one, pass after pass.
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        for (const PolledTag& t : tags) {
            const Reading r = read(L"Dev." + t.name);
            if (r.quality == modbus::qualityGood && t.type != VT_BSTR) {
                ASSERT_EQ(r.number(), t.expected) << "a reply was taken for another request";
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    const modbus::PollingCounters before = polling_->counters();
    EXPECT_GT(before.good, 0u);
    EXPECT_GT(before.exceptions, 0u);

    // Switched off: communication failure, values kept, time stamps moving on.
    const std::uint64_t goodTime = read(L"Dev.h0").time;
    control("silent");
    ASSERT_TRUE(eventually(commFailureWithOldValues))
        << "a silent slave did not give communication failure with the old values";
    EXPECT_GT(read(L"Dev.h0").time, goodTime);
    expectTextUntouched();

    // Stopped while a request waits for its answer: every thread ends soon and starts again.
    const auto stopping = Clock::now();
    tree_->stopThreads();
    EXPECT_LT(Clock::now() - stopping, 5s);
    EXPECT_FALSE(tree_->isRequestRunning() || tree_->isResponseRunning());
    tree_->startResponseThread();
    tree_->startRequestThread();

    // Switched on again with a new value: good again.
    control("hr 0 777\nanswer");
    ASSERT_TRUE(eventually([] {
        const Reading h0 = read(L"Dev.h0");
        return h0.quality == modbus::qualityGood && h0.number() == 777 &&
               allTags([](const PolledTag& t, const Reading& r) { return t.name == L"h0" || good(t, r); });
    })) << "values did not come back";
    expectTextUntouched();
}

TEST_F(Polled, aPortWhoseFarEndGoesAwayIsToldAndOpenedAgainOnceItIsBack)
{
    ASSERT_TRUE(eventually([] { return allTags(good); }));

    // Writes to the port fail now: no tag keeps a good quality, the values stay.
    ASSERT_TRUE(fxtest::serialLine("unplug"));
    ASSERT_TRUE(eventually(commFailureWithOldValues)) << "tags of a port that takes no request kept their quality";
    EXPECT_GT(polling_->counters().writeFailures, 0u);
    expectTextUntouched();
    const auto port = port_.lock();
    ASSERT_TRUE(port);
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(tree_->lostPorts(), std::vector<std::wstring>{portName()});
    // A failed port keeps what the configuration says of it.
    EXPECT_EQ(port->getPortName(), portName());
    EXPECT_EQ(port->getBaudRate(), baudRate);

    // Back again: opened anew after a back-off, values good again.
    control("hr 0 555\nanswer");
    ASSERT_TRUE(fxtest::serialLine("plug"));
    ASSERT_TRUE(eventually([] {
        const Reading h0 = read(L"Dev.h0");
        return h0.quality == modbus::qualityGood && h0.number() == 555;
    }, 45s)) << "the port was not opened again";
    EXPECT_TRUE(port->isOpen());
    EXPECT_GT(polling_->counters().reopens, 0u);
    EXPECT_TRUE(tree_->lostPorts().empty());
}

TEST_F(Polled, aTagAndANodeDeletedWhilePollingRuns)
{
    ASSERT_TRUE(eventually([] { return allTags(good); }));

    // The tag goes; the others are still polled.
    ASSERT_TRUE(tree_->deleteItem(L"Dev.h1"));
    const std::uint64_t seen = read(L"Dev.h0").time;
    ASSERT_TRUE(eventually([&] { return read(L"Dev.h0").time > seen; }, 5s));
    EXPECT_FALSE(space().isExistLeaf(L"Dev.h1"));

    // The node and its tags go while requests are under way: the port is closed once the
    // threads are done with it, and then the line can be opened again.
    ASSERT_TRUE(tree_->deleteItem(L"Dev"));
    EXPECT_EQ(tree_->recordCount(), 0u);
    ASSERT_TRUE(eventually([&] {
        const auto port = port_.lock();
        return !port || !port->isOpen();
    }, 5s)) << "the deleted node's port is still open";
    const auto again = config::openSerialPort(portName(), static_cast<std::int32_t>(baudRate));
    ASSERT_TRUE(again) << "the deleted node's port was not closed";

    // A new node on that port is polled from the next pass.
    again->close();
    ASSERT_NO_FATAL_FAILURE(addNode(L"Other", 17));
    ASSERT_NO_FATAL_FAILURE(addTag(L"Other", {L"h9", 3, 9, VT_I4, 1}));
    ASSERT_TRUE(eventually([] {
        const Reading r = read(L"Other.h9");
        return r.quality == modbus::qualityGood && r.number() == 1;
    }));
}

} // namespace
