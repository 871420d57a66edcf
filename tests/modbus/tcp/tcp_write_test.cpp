// Writes to Modbus TCP devices for the tags marked so: pymodbus (unit 17) holds the registers and
// is read back from its side; the misbehaving slave of our own breaks the connection or answers
// what is no echo (tools/modbus_tcp_test.sh starts both).
#include "ferrox/acquisition/polling.h"
#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/server_tree.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/group/group_item.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_error.h"
#include "tests/support/process.h"
#include "tests/support/slave_values.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using fxl::os::win32::com::Variant;
using Clock = std::chrono::steady_clock;
using fxtest::environment;
using fxtest::waitFor;

Variant i4(std::int32_t v)
{
    Variant r;
    r = v;
    return r;
}

// 0 for a missing leaf, which no wait for 192 takes for good.
std::uint16_t quality(const std::wstring& id)
{
    const auto leaf = AddressSpace::getInstance().findLeaf(id);
    return leaf ? leaf->getQuality() : 0;
}

// Reads the cache, not the device. A missing leaf or another type gives -1, so the tests should
// not write that value.
LONG value(const std::wstring& id)
{
    Variant v;
    if (const auto leaf = AddressSpace::getInstance().findLeaf(id))
        leaf->getValue(&v);
    return v.vt == VT_I4 ? v.lVal : -1;
}

// Writes as a client's group item would. The result comes back in the same call, so the tests can
// check cache and device right after it.
HRESULT write(const std::wstring& id, std::int32_t v)
{
    fxl::opc::GroupItem item;
    item.itemId = id;
    return item.writeValue(i4(v));
}

// Two nodes are polled during each test: T at pymodbus and F at the fault slave, both with tags
// marked for writing. The tests write through a group item and then compare the result, the cached
// value and, for T, what the slave itself holds.
class TcpWrite : public testing::Test {
protected:
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    void SetUp() override
    {
        ASSERT_TRUE(fxtest::slaveControl(environment("FX_TCP_FAULT_CONTROL"), "good"));
        // Undoes whatever a test may have left: silence, refusal and changed echoes. Register 5
        // goes back to 0, so that a value found there later was written by the current test.
        slave("answer\nrefuse 0\nintact\nhr 5 0");
        polling_ = std::make_shared<modbus::Polling>();
        tree_ = std::make_unique<config::CServerTree>(std::make_unique<fxl::opc::ServerKind>(),
                                                      AddressSpace::getInstance(),
                                                      config::acquisitionThreads(polling_));
        config::TagFormat toDevice;
        toDevice.toDevice = true;
        ASSERT_EQ(tree_->addTcpNode(L"", L"T", L"127.0.0.1", std::stoi(environment("FX_TCP_SLAVE_PORT")), 17, false), 0);
        ASSERT_EQ(tree_->addTag(L"T", L"T.sp", VT_I4, i4(0), 0, 3, 5, 0, toDevice), 0);
        ASSERT_EQ(tree_->addTag(L"T", L"T.c4", VT_I4, i4(0), 0, 1, 4, 0, toDevice), 0);
        ASSERT_EQ(tree_->addTcpNode(L"", L"F", L"127.0.0.1", std::stoi(environment("FX_TCP_FAULT_PORT")), 1, false), 0);
        ASSERT_EQ(tree_->addTag(L"F", L"F.sp", VT_I4, i4(0), 0, 3, 5, 0, toDevice), 0);
        tree_->startResponseThread();
        tree_->startRequestThread();
        // A write to a connection that is not up is refused, so no test may begin before both
        // nodes have been read.
        ASSERT_TRUE(waitFor([] { return quality(L"T.sp") == 192 && quality(L"F.sp") == 192; }));
    }

    // The threads stop before the nodes they poll are deleted. The slaves outlive the test and are
    // put back in order last.
    void TearDown() override
    {
        tree_->stopThreads();
        for (const wchar_t* node : {L"T", L"F"})
            tree_->deleteItem(node);
        tree_.reset();
        fxtest::slaveControl(environment("FX_TCP_FAULT_CONTROL"), "good");
        slave("answer\nrefuse 0\nintact\nhr 5 0");
    }

    static void slave(const std::string& commands)
    {
        ASSERT_TRUE(fxtest::slaveControl(environment("FX_TCP_SLAVE_CONTROL"), commands));
        std::this_thread::sleep_for(100ms); // the slave reads its control file every 10 ms
    }
    // Asks the slave for its own register, past the server and its cache. -1 means that the
    // slave's values could not be read.
    static long holding(int address)
    {
        const auto values = fxtest::slaveValues(environment("FX_TCP_SLAVE_CONTROL"));
        return values ? values->holding(17, address) : -1;
    }

    std::shared_ptr<modbus::Polling> polling_;
    std::unique_ptr<config::CServerTree> tree_;
};

TEST_F(TcpWrite, aConfirmedWriteReachesTheDeviceAndTheCache)
{
    ASSERT_EQ(write(L"T.sp", 4321), S_OK);
    // Checked without waiting: the cache must hold the new value by the time the write returns,
    // not only after the next poll.
    EXPECT_EQ(value(L"T.sp"), 4321);
    EXPECT_EQ(quality(L"T.sp"), 192);
    EXPECT_EQ(holding(5), 4321);
    ASSERT_EQ(write(L"T.c4", 1), S_OK);
    const auto values = fxtest::slaveValues(environment("FX_TCP_SLAVE_CONTROL"));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->coil(17, 4), 1);
}

// Each case brings a slave into a state in which the write of 77 cannot be confirmed, and expects
// a particular error with the cached value unchanged.
TEST_F(TcpWrite, whatIsNoConfirmationFailsTheWriteAndLeavesTheCache)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const wchar_t* id;
        HRESULT expected;
        // A write still queued when the connection goes is not sent at all.
        HRESULT orNotSent = FX_E_DEVICE_UNAVAILABLE;
        bool refused = false; // the device must not hold the value afterwards
    };
    const std::string fault = environment("FX_TCP_FAULT_CONTROL");
    // Where the connection stays up, S_FALSE takes the place of the unavailable result, so that a
    // write which was never sent does not pass there. The fault slave needs no special mode for
    // the read's answer: it gives that in its good mode.
    const Case cases[] = {
        {"exception 3", [] { slave("refuse 3"); }, L"T.sp", FX_E_MODBUS_ILLEGAL_VALUE, S_FALSE, true},
        {"a changed echo", [] { slave("corrupt"); }, L"T.sp", FX_E_DEVICE_BADREPLY, S_FALSE},
        {"a silent device", [] { slave("silent"); }, L"T.sp", FX_E_DEVICE_TIMEOUT},
        {"a read's answer to a write", [&] { fxtest::slaveControl(fault, "good"); }, L"F.sp", FX_E_DEVICE_BADREPLY,
         S_FALSE},
        {"a connection reset", [&] { fxtest::slaveControl(fault, "reset"); }, L"F.sp", FX_E_DEVICE_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case before this one may have left 77 in the register or broken the connection, so
        // both slaves are reset and the tag must be good again before the next fault.
        slave("answer\nrefuse 0\nintact\nhr 5 0");
        fxtest::slaveControl(fault, "good");
        ASSERT_TRUE(waitFor([&] { return quality(c.id) == 192; }));
        c.arrange();
        std::this_thread::sleep_for(100ms);
        const LONG before = value(c.id);
        const HRESULT hr = write(c.id, 77);
        EXPECT_TRUE(hr == c.expected || hr == c.orNotSent) << std::hex << hr;
        EXPECT_EQ(value(c.id), before);
        // Checked for the refusal only. In the other cases the device may well have taken the
        // value, and just its confirmation was lost or spoilt.
        if (c.refused) {
            EXPECT_EQ(holding(5), 0) << "a refused write reached the device";
        }
    }
}

// A connection that is down takes no write: refused at once, taken once it is back.
TEST_F(TcpWrite, aWriteWhileTheConnectionIsDownIsRefusedThenTakenAgain)
{
    const std::string fault = environment("FX_TCP_FAULT_CONTROL");
    fxtest::slaveControl(fault, "close");
    HRESULT last = S_OK;
    // Repeated because the first writes may still meet a connection that is open or just breaking,
    // and fail in another way. The last result is kept for the message.
    EXPECT_TRUE(waitFor([&] { return (last = write(L"F.sp", 5)) == FX_E_DEVICE_UNAVAILABLE; })) << std::hex << last;
    // In this mode the slave answers with an exception. That error can only come from the device,
    // so it proves that a write went out again over a new connection.
    fxtest::slaveControl(fault, "exception");
    EXPECT_TRUE(waitFor([&] { return (last = write(L"F.sp", 6)) == FX_E_MODBUS_ILLEGAL_ADDRESS; }, 30s))
        << std::hex << last;
}

} // namespace
