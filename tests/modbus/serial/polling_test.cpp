// The request and response threads of a server tree polling tools/modbus_slave.py on the COM
// port named by FX_MODBUS_PORT (started by tools/modbus_serial_test.sh). The slave is switched
// off and on through its control file (FX_SLAVE_CONTROL). Unit 17 holds single registers and
// bits, unit 30 values over several registers.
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
#include <cmath>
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

// A server tree whose threads poll the slave, and the nodes a test leaves in the address space.
class PolledTree : public testing::Test {
protected:
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    // A server kind lets the tree's own additions run, as the window's do.
    void makeTree(bool withServerKind)
    {
        polling_ = std::make_shared<modbus::Polling>();
        tree_ = std::make_unique<config::CServerTree>(
            withServerKind ? std::make_unique<fxl::opc::ServerKind>() : nullptr, space(),
            config::acquisitionThreads(polling_));
    }

    void startPolling()
    {
        tree_->startResponseThread();
        tree_->startRequestThread();
    }

    void TearDown() override
    {
        if (tree_)
            tree_->stopThreads();
        tree_.reset();
        for (const wchar_t* node : {L"Dev", L"Other", L"Enc"})
            if (space().isExistBranch(node))
                space().removeBranch(node);
        control(restored);
    }

    static AddressSpace& space() { return AddressSpace::getInstance(); }

    std::shared_ptr<modbus::Polling> polling_;
    std::unique_ptr<config::CServerTree> tree_;
};

class Polled : public PolledTree {
protected:
    void SetUp() override
    {
        control(restored);
        makeTree(false);
        ASSERT_NO_FATAL_FAILURE(addNode(L"Dev", 17 + 256)); // addressed as unit 17
        for (const PolledTag& t : tags)
            ASSERT_NO_FATAL_FAILURE(addTag(L"Dev", t));
        startPolling();
    }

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

    static Reading read(const std::wstring& id) { return read(space().findLeaf(id)); }
    static Reading read(const fxl::opc::address_space::TagPtr& leaf)
    {
        Reading r;
        FILETIME t{};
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

TEST_F(Polled, aDeletedTagsLeafTakesNoMoreValuesAndTheTagAddedAgainIsPolledIntoItsNewLeaf)
{
    ASSERT_TRUE(eventually([] { return allTags(good); }));
    const auto passes = [this](int n) {
        for (int i = 0; i < n; ++i) {
            const std::uint64_t seen = read(L"Dev.h2").time;
            ASSERT_TRUE(eventually([&] { return read(L"Dev.h2").time > seen; }, 5s));
        }
    };

    // The leaf the polling resolved stays alive (a client's item may hold it), but once its tag is
    // deleted it keeps the deletion's quality: no reply of a request under way, no later pass,
    // and no port going down writes into it.
    const auto old = space().getLeaf(L"Dev.h0");
    ASSERT_TRUE(tree_->deleteItem(L"Dev.h0"));
    const Reading deleted = read(old);
    EXPECT_EQ(deleted.quality, OPC_QUALITY_BAD | OPC_QUALITY_CONFIG_ERROR);
    ASSERT_NO_FATAL_FAILURE(passes(3));
    control("silent");
    ASSERT_TRUE(eventually([] { return read(L"Dev.h2").quality == modbus::qualityCommFailure; }));
    control("answer");
    ASSERT_TRUE(eventually([] { return read(L"Dev.h2").quality == modbus::qualityGood; }));
    EXPECT_EQ(read(old).quality, deleted.quality);
    EXPECT_EQ(read(old).time, deleted.time);

    // The same id again: a new leaf, which the polling finds from its next pass.
    control("hr 0 4242");
    ASSERT_NO_FATAL_FAILURE(addTag(L"Dev", tags[0]));
    const auto fresh = space().getLeaf(L"Dev.h0");
    EXPECT_NE(fresh, old);
    ASSERT_TRUE(eventually([&] {
        const Reading r = read(fresh);
        return r.quality == modbus::qualityGood && r.number() == 4242;
    })) << "the tag added again was not polled";
    ASSERT_NO_FATAL_FAILURE(passes(2));
    EXPECT_EQ(read(old).quality, deleted.quality);
    EXPECT_EQ(read(old).time, deleted.time);
}

using modbus::Encoding;

struct EncodedTag {
    const wchar_t* name;
    std::int32_t objectType;
    std::int32_t address;
    VARTYPE type;
    config::TagFormat format;
    double number;          // what a numeric tag reads
    const wchar_t* text;    // what a String tag reads
};

config::TagFormat encoded(Encoding e, modbus::WordOrder order = modbus::WordOrder::highFirst, bool swap = false)
{
    config::TagFormat f;
    f.value.encoding = e;
    f.value.order = order;
    f.value.byteSwap = swap;
    return f;
}

config::TagFormat withBit(std::uint8_t bit)
{
    config::TagFormat f = encoded(Encoding::bit);
    f.value.bit = bit;
    return f;
}

config::TagFormat scaledBy(bool clamp)
{
    config::TagFormat f = encoded(Encoding::uint16);
    f.value.scaling = modbus::Scaling{0, 4000, 0, 100, clamp};
    f.units = L"%";
    return f;
}

constexpr auto lowFirst = modbus::WordOrder::lowFirst;

std::vector<EncodedTag> encodedTags()
{
    config::TagFormat text = encoded(Encoding::text);
    text.value.length = 4;
    config::TagFormat legacyScaled;
    legacyScaled.value.scaling = modbus::Scaling{0, 4000, 0, 100, false};
    return {
        {L"f", 3, 0, VT_R4, encoded(Encoding::float32), 123.456f, nullptr},
        {L"fLow", 3, 2, VT_R4, encoded(Encoding::float32, lowFirst), 123.456f, nullptr},
        {L"fAsDouble", 3, 0, VT_R8, encoded(Encoding::float32), 123.456f, nullptr},
        {L"i16", 3, 4, VT_I2, encoded(Encoding::int16), -2, nullptr},
        {L"u16", 3, 4, VT_UI2, encoded(Encoding::uint16), 65534, nullptr},
        {L"i32", 3, 5, VT_I4, encoded(Encoding::int32), -2, nullptr},
        {L"i32Low", 3, 7, VT_I4, encoded(Encoding::int32, lowFirst), -2, nullptr},
        {L"i64", 3, 9, VT_I8, encoded(Encoding::int64), 1099511627781.0, nullptr},
        {L"i64Low", 3, 13, VT_I8, encoded(Encoding::int64, lowFirst), 1099511627781.0, nullptr},
        {L"bit0", 3, 17, VT_BOOL, withBit(0), -1, nullptr},
        {L"bit1", 3, 17, VT_BOOL, withBit(1), 0, nullptr},
        {L"bit15", 3, 17, VT_BOOL, withBit(15), -1, nullptr},
        {L"name", 3, 18, VT_BSTR, text, 0, L"PUMP-07"},
        {L"d", 3, 22, VT_R8, encoded(Encoding::float64), -2.5, nullptr},
        {L"u32", 3, 26, VT_UI4, encoded(Encoding::uint32), 4000000000.0, nullptr},
        {L"half", 3, 28, VT_R8, scaledBy(false), 50, nullptr},
        {L"over", 3, 29, VT_R8, scaledBy(false), 150, nullptr},
        {L"overClamped", 3, 29, VT_R8, scaledBy(true), 100, nullptr},
        {L"legacyScaled", 3, 28, VT_R8, legacyScaled, 50, nullptr},
        {L"swapped", 3, 30, VT_UI2, encoded(Encoding::uint16, {}, true), 0x1234, nullptr},
        {L"fSwapped", 3, 31, VT_R4, encoded(Encoding::float32, {}, true), 123.456f, nullptr},
        {L"legacy", 3, 4, VT_I4, {}, 65534, nullptr},
        {L"tooBig", 3, 26, VT_I4, encoded(Encoding::uint32), 0, nullptr}, // refused by its type
        {L"inputs", 4, 0, VT_R4, encoded(Encoding::float32), 123.456f, nullptr},
    };
}

// Tags of every encoding, word order and scaling, added as the operator adds them, polled from
// the slave's unit 30 (its ENCODED_REGISTERS).
class Encoded : public PolledTree {
protected:
    void SetUp() override
    {
        control(restored);
        makeTree(true);
        ASSERT_EQ(tree_->addRtuNode(L"", L"Enc", portName(), static_cast<std::int32_t>(baudRate), 30, false), 0);
        VARIANT zero{};
        zero.vt = VT_I4;
        for (const EncodedTag& t : encodedTags())
            ASSERT_EQ(tree_->addTag(L"Enc", std::wstring(L"Enc.") + t.name, t.type, zero, 0, t.objectType, t.address,
                                    0, t.format),
                      0)
                << t.name;
        startPolling();
    }

    static Reading read(const wchar_t* name)
    {
        Reading r;
        if (const auto leaf = space().findLeaf(std::wstring(L"Enc.") + name))
            leaf->read(&r.value, &r.quality, nullptr);
        return r;
    }

    static bool right(const EncodedTag& t, const Reading& r)
    {
        if (std::wstring(t.name) == L"tooBig")
            return r.quality == modbus::qualityConfigError && r.value.vt == VT_I4;
        if (r.quality != modbus::qualityGood || r.value.vt != t.type)
            return false;
        if (t.type == VT_BSTR)
            return r.value.bstrVal && std::wstring(r.value.bstrVal) == t.text;
        return std::fabs(r.number() - t.number) <= 1e-9 * std::fabs(t.number);
    }
};

TEST_F(Encoded, everyEncodingWordOrderAndScalingReadsTheDevicesValue)
{
    const auto all = [] {
        for (const EncodedTag& t : encodedTags())
            if (!right(t, read(t.name)))
                return false;
        return true;
    };
    const auto end = Clock::now() + 15s;
    while (!all() && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    for (const EncodedTag& t : encodedTags()) {
        const Reading r = read(t.name);
        EXPECT_TRUE(right(t, r)) << testing::PrintToString(std::wstring(t.name)) << " quality " << r.quality
                                 << " type " << r.value.vt;
    }

    // The holding registers 0 to 31 are one read, the input registers another: two a pass.
    const modbus::PollingCounters before = polling_->counters();
    std::this_thread::sleep_for(1s);
    const modbus::PollingCounters after = polling_->counters();
    const auto passes = after.passes - before.passes;
    ASSERT_GT(passes, 2u);
    EXPECT_LE(after.requests - before.requests, 2 * passes + 2);
    EXPECT_GE(after.requests - before.requests, 2 * passes - 2);
    EXPECT_EQ(after.timeouts, 0u);
    EXPECT_EQ(after.exceptions, 0u);
}

} // namespace
