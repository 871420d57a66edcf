// Writes to devices for the tags marked so, through the polling threads of a server tree, against
// tools/modbus_slave.py on the COM port named by FX_MODBUS_PORT (tools/modbus_serial_test.sh,
// units 17 and 30). What the device holds is read back from the slave's side (its "dump"
// command), never from Ferrox. The writes take the path of every OPC write: a group item's.
#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/server_tree.h"
#include "ferrox/acquisition/polling.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/group/group_item.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_error.h"
#include "tests/support/process.h"
#include "tests/support/serial_line.h"
#include "tests/support/slave_values.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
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
using fxtest::environment;
using fxtest::waitFor;

const std::int32_t baudRate = std::stoi(environment("FX_MODBUS_BAUD", "19200"));

std::wstring portName()
{
    const std::string s = environment("FX_MODBUS_PORT", "COM7");
    return std::wstring(s.begin(), s.end());
}

std::string controlPath()
{
    return environment("FX_SLAVE_CONTROL", "");
}

void control(const std::string& commands)
{
    ASSERT_FALSE(controlPath().empty()) << "no control file";
    ASSERT_TRUE(fxtest::slaveControl(controlPath(), commands));
}

long holding(int unit, int address)
{
    const auto values = fxtest::slaveValues(controlPath());
    return values ? values->holding(unit, address) : -1;
}

long coil(int unit, int address)
{
    const auto values = fxtest::slaveValues(controlPath());
    return values ? values->coil(unit, address) : -1;
}

Variant i4(std::int32_t v)
{
    Variant r;
    r = v;
    return r;
}

Variant r8(double d)
{
    Variant r;
    r.vt = VT_R8;
    r.dblVal = d;
    return r;
}

struct Reading {
    double value = 0;
    std::uint16_t quality = 0;
    std::uint64_t time = 0;
};

Reading readLeaf(const std::wstring& id)
{
    Reading r;
    const auto leaf = AddressSpace::getInstance().findLeaf(id);
    if (!leaf)
        return r;
    Variant v;
    FILETIME t{};
    leaf->read(&v, &r.quality, &t);
    Variant d;
    if (SUCCEEDED(::VariantChangeType(&d, &v, 0, VT_R8)))
        r.value = d.dblVal;
    r.time = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return r;
}

// The slave as every test expects it: unit 17's holding registers 0x1234, 200, ..., writes taken.
const char* const restored = "hr 0 4660\nhr 5 0\nhr 6 100\nco 4 0\nanswer\nrefuse 0\nintact";

class DeviceWrite : public testing::Test {
protected:
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    void SetUp() override
    {
        control(restored);
        polling_ = std::make_shared<modbus::Polling>();
        tree_ = std::make_unique<config::CServerTree>(std::make_unique<fxl::opc::ServerKind>(),
                                                      AddressSpace::getInstance(),
                                                      config::acquisitionThreads(polling_));
        ASSERT_EQ(tree_->addRtuNode(L"", L"W", portName(), baudRate, 17, false), 0);
        ASSERT_EQ(tree_->addRtuNode(L"", L"E", portName(), baudRate, 30, false), 0);
        config::TagFormat toDevice;
        toDevice.toDevice = true;
        addTag(L"W.sp", VT_I4, 3, 5, toDevice);
        addTag(L"W.c4", VT_I4, 1, 4, toDevice);
        addTag(L"W.far", VT_I4, 3, 35, toDevice); // unit 17 has no register 35: exception 2
        addTag(L"W.plain", VT_I4, 3, 6, {});
        config::TagFormat float32 = toDevice;
        float32.value.encoding = modbus::Encoding::float32;
        addTag(L"E.f", VT_R4, 3, 0, float32);
        config::TagFormat scaled = toDevice;
        scaled.value.scaling = modbus::Scaling{0, 4000, 0, 100, false};
        addTag(L"E.scaled", VT_R8, 3, 28, scaled);
        tree_->startResponseThread();
        tree_->startRequestThread();
        ASSERT_TRUE(waitFor([] { return readLeaf(L"W.sp").quality == 192 && readLeaf(L"E.f").quality == 192; }))
            << "the line is not polled";
    }

    void TearDown() override
    {
        if (tree_)
            tree_->stopThreads();
        tree_.reset();
        for (const wchar_t* node : {L"W", L"E"})
            if (AddressSpace::getInstance().isExistBranch(node))
                AddressSpace::getInstance().removeBranch(node);
        control(restored);
    }

    void addTag(const std::wstring& id, VARTYPE type, std::int32_t objectType, std::int32_t address,
                const config::TagFormat& format)
    {
        const std::wstring parent = id.substr(0, id.find(L'.'));
        ASSERT_EQ(tree_->addTag(parent, id, type, i4(0), 0, objectType, address, 0, format), 0) << id.c_str();
    }

    // A client's write, as a group item makes it.
    static HRESULT write(const std::wstring& id, const VARIANT& value)
    {
        fxl::opc::GroupItem item;
        item.itemId = id;
        return item.writeValue(value);
    }

    std::shared_ptr<modbus::Polling> polling_;
    std::unique_ptr<config::CServerTree> tree_;
};

TEST_F(DeviceWrite, aMarkedTagsValueReachesTheDeviceAndTheCacheOnlyOnceConfirmed)
{
    struct Case {
        const wchar_t* id;
        Variant value;
        int unit;
        std::function<bool()> onDevice;
        double cached;
    };
    const Case cases[] = {
        {L"W.sp", i4(4321), 17, [] { return holding(17, 5) == 4321; }, 4321},                 // function 6
        {L"W.c4", i4(1), 17, [] { return coil(17, 4) == 1; }, 1},                            // function 5
        {L"E.f", r8(-2.5), 30, [] { return holding(30, 0) == 0xC020 && holding(30, 1) == 0; }, -2.5}, // 16
        {L"E.scaled", r8(75), 30, [] { return holding(30, 28) == 3000; }, 75},               // scaling undone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.id, c.id + wcslen(c.id)));
        const Reading before = readLeaf(c.id);
        ASSERT_EQ(write(c.id, c.value), S_OK);
        const Reading after = readLeaf(c.id);
        EXPECT_EQ(after.value, c.cached);
        EXPECT_EQ(after.quality, 192);
        EXPECT_GT(after.time, before.time);
        EXPECT_TRUE(c.onDevice()) << "the device does not hold the value written";
        // The next poll reads the value back from the device.
        const std::uint64_t written = after.time;
        EXPECT_TRUE(waitFor([&] {
            const Reading r = readLeaf(c.id);
            return r.time > written && r.value == c.cached && r.quality == 192;
        }));
    }
    ASSERT_EQ(write(L"W.c4", i4(0)), S_OK);
    EXPECT_EQ(coil(17, 4), 0);
}

// An unmarked tag keeps what writes always did: the address space only, until the next poll.
TEST_F(DeviceWrite, anUnmarkedTagsWriteStaysInTheAddressSpace)
{
    ASSERT_EQ(write(L"W.plain", i4(777)), S_OK);
    EXPECT_EQ(holding(17, 6), 100);
    EXPECT_TRUE(waitFor([] { return readLeaf(L"W.plain").value == 100; })) << "the poll did not overwrite it";
}

// Whatever the device answers, or fails to, only a confirmed write changes the cache.
TEST_F(DeviceWrite, aWriteTheDeviceDidNotConfirmFailsWithItsOwnErrorAndChangesNothing)
{
    struct Case {
        const char* slave;
        const wchar_t* id;
        Variant value;
        HRESULT expected;
    };
    const Case cases[] = {
        {"refuse 1", L"W.sp", i4(11), FX_E_MODBUS_ILLEGAL_FUNCTION},
        {"refuse 2", L"W.sp", i4(12), FX_E_MODBUS_ILLEGAL_ADDRESS},
        {"refuse 3", L"E.f", r8(1.5), FX_E_MODBUS_ILLEGAL_VALUE},
        {"refuse 4", L"W.c4", i4(1), FX_E_MODBUS_DEVICE_FAILURE},
        {"refuse 0", L"W.far", i4(14), FX_E_MODBUS_ILLEGAL_ADDRESS}, // the slave's own exception
        {"silent", L"W.sp", i4(15), FX_E_DEVICE_TIMEOUT},
        {"corrupt", L"W.sp", i4(16), FX_E_DEVICE_BADREPLY},
        {"refuse 0", L"W.sp", i4(70000), OPC_E_RANGE}, // nothing sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slave);
        control(restored);
        ASSERT_TRUE(waitFor([&] { return readLeaf(L"W.sp").quality == 192; }));
        control(c.slave);
        std::this_thread::sleep_for(100ms); // the slave reads its control file every 10 ms
        const Reading before = readLeaf(c.id);
        EXPECT_EQ(write(c.id, c.value), c.expected);
        const Reading after = readLeaf(c.id);
        EXPECT_EQ(after.value, before.value) << "a failed write changed the cached value";
        control(restored);
        std::this_thread::sleep_for(100ms);
        // A broken echo may follow a write carried out.
        if (c.expected != FX_E_DEVICE_BADREPLY) {
            EXPECT_EQ(holding(17, 5), 0) << "a refused write reached the device";
        }
    }
}

// Two clients write the same tag at once: each write is confirmed one after the other, and the
// device and the cache end with the same value.
TEST_F(DeviceWrite, twoThreadsWritingOneTagTakeTurnsOnTheLine)
{
    std::atomic<int> failures{0};
    auto writer = [&](std::int32_t base) {
        for (std::int32_t i = 0; i < 20; ++i)
            if (write(L"W.sp", i4(base + i)) != S_OK)
                ++failures;
    };
    {
        std::jthread one(writer, 1000);
        std::jthread two(writer, 2000);
    }
    EXPECT_EQ(failures.load(), 0);
    const long onDevice = holding(17, 5);
    EXPECT_TRUE(onDevice == 1019 || onDevice == 2019) << onDevice;
    EXPECT_EQ(readLeaf(L"W.sp").value, onDevice);
}

// Writes while the tag or its node goes: no crash, and none is told done unless confirmed;
// once it is gone a write is refused as a tag that no longer exists.
TEST_F(DeviceWrite, aWriteRacingTheDeletionOfItsTagOrNodeIsConfirmedOrRefused)
{
    struct Case {
        const wchar_t* tag;
        const wchar_t* deleted;
    };
    for (const Case& c : {Case{L"W.c4", L"W.c4"}, Case{L"W.sp", L"W"}}) {
        SCOPED_TRACE(testing::Message() << std::string(c.deleted, c.deleted + wcslen(c.deleted)));
        fxl::opc::GroupItem item;
        item.itemId = c.tag;
        ASSERT_EQ(item.writeValue(i4(1)), S_OK); // resolves the leaf, which the item then keeps
        std::atomic<bool> stop{false};
        std::vector<HRESULT> results;
        std::jthread client([&] {
            for (std::int32_t i = 0; !stop; ++i)
                results.push_back(item.writeValue(i4(i % 2)));
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(tree_->deleteItem(c.deleted));
        std::this_thread::sleep_for(300ms);
        stop = true;
        client.join();
        for (const HRESULT hr : results)
            EXPECT_TRUE(hr == S_OK || hr == OPC_E_UNKNOWNITEMID || hr == FX_E_DEVICE_UNAVAILABLE) << std::hex << hr;
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), OPC_E_UNKNOWNITEMID);
        EXPECT_EQ(item.writeValue(i4(1)), OPC_E_UNKNOWNITEMID);
    }
}

// A write while the port is closed after a failure and opened again: refused at once, and taken
// again once the line is back.
TEST_F(DeviceWrite, aWriteWhileThePortIsReopeningIsRefusedAndLaterTaken)
{
    ASSERT_TRUE(fxtest::serialLine("unplug"));
    HRESULT last = S_OK;
    EXPECT_TRUE(waitFor([&] { return (last = write(L"W.sp", i4(31))) == FX_E_DEVICE_UNAVAILABLE; }))
        << std::hex << last;
    EXPECT_NE(readLeaf(L"W.sp").value, 31);
    ASSERT_TRUE(fxtest::serialLine("plug"));
    EXPECT_TRUE(waitFor([&] { return write(L"W.sp", i4(32)) == S_OK; }, 30s));
    EXPECT_EQ(holding(17, 5), 32);
}

} // namespace
