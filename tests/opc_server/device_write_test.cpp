// The group and server write paths for a leaf that writes to its device, with a device writer
// that answers as a test says: a write succeeds only when the device confirmed it, its error
// reaches the client otherwise, and quality or time stamp parts are refused.
#include "group_fixture.h"

#include "tests/support/io_sink.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fxl::ComPtr;
using fxtest::IoCall;
using fxtest::IoSink;

// A device writer steered by the test through atomics: an asynchronous write calls it on another
// thread while the test changes and reads the fields.
class FakeDevice : public fxl::opc::address_space::DeviceWriter {
public:
    HRESULT write(const VARIANT& value) noexcept override
    {
        // Counted before the hold, so a test that sees 1 here knows the write has reached the
        // device and is no longer queued.
        ++calls;
        while (hold)
            std::this_thread::sleep_for(1ms);
        // A refused value leaves the last one as it was.
        if (answer == S_OK && value.vt == VT_I4)
            last = value.lVal;
        return answer;
    }
    std::atomic<HRESULT> answer{S_OK};
    std::atomic<bool> hold{false};
    std::atomic<int> calls{0};
    std::atomic<LONG> last{0};
};

class DeviceWriteTest : public GroupTest {
protected:
    void SetUp() override
    {
        GroupTest::SetUp();
        id = leaf(L"sp", 5);
        device = std::make_shared<FakeDevice>();
        Space::getInstance().getLeaf(id)->setDeviceWriter(device);
        a = addGroup(L"device");
        handle = addItems(a.group.raw(), {id})[0];
        sync = ComPtr<IOPCSyncIO>::queryFrom(a.group.raw());
        ASSERT_TRUE(sync);
    }

    void TearDown() override
    {
        // Released here because members die only after TearDown has returned, which would be too
        // late for the base class's own tear-down.
        sync.reset();
        a.group.reset();
        GroupTest::TearDown();
    }

    static fxl::os::win32::com::Variant i4(LONG value)
    {
        fxl::os::win32::com::Variant v;
        v = static_cast<std::int32_t>(value);
        return v;
    }
    // Reads the value straight from the address space, not through the group, so a test sees what
    // a write left in the cache.
    LONG cached() const
    {
        fxl::os::win32::com::Variant v;
        Space::getInstance().getLeaf(id)->getValue(&v);
        return v.lVal;
    }
    // Writes one value and gives back both levels of result: the call's as the return value, the
    // item's through the reference. A missing error array becomes E_FAIL, so it cannot pass for
    // success.
    HRESULT syncWrite(LONG value, HRESULT& item)
    {
        fxl::os::win32::com::Variant v = i4(value);
        HRESULT* errors = nullptr;
        const HRESULT hr = sync->Write(1, &handle, &v, &errors);
        item = errors ? errors[0] : E_FAIL;
        ::CoTaskMemFree(errors);
        return hr;
    }

    std::wstring id;
    std::shared_ptr<FakeDevice> device;
    Added a;
    OPCHANDLE handle = 0;
    ComPtr<IOPCSyncIO> sync;
};

TEST_F(DeviceWriteTest, aSyncWriteSucceedsOnlyWithTheDevicesConfirmation)
{
    HRESULT item = E_FAIL;
    EXPECT_EQ(syncWrite(42, item), S_OK);
    EXPECT_EQ(item, S_OK);
    EXPECT_EQ(device->last.load(), 42);
    EXPECT_EQ(cached(), 42);
    EXPECT_EQ(Space::getInstance().getLeaf(id)->getQuality(), OPC_QUALITY_GOOD);

    // The cache still holds 42 from the confirmed write, so a refused 43 that got in would show.
    // One failed item turns the call's result into S_FALSE, while the item carries the device's
    // code unchanged.
    for (const HRESULT refusal : {FX_E_MODBUS_ILLEGAL_ADDRESS, FX_E_DEVICE_TIMEOUT, OPC_E_RANGE}) {
        device->answer = refusal;
        EXPECT_EQ(syncWrite(43, item), S_FALSE);
        EXPECT_EQ(item, refusal);
        EXPECT_EQ(cached(), 42) << "a failed write changed the cache";
    }
}

TEST_F(DeviceWriteTest, qualityAndTimeStampPartsAreRefusedForADeviceLeaf)
{
    auto sync2 = ComPtr<IOPCSyncIO2>::queryFrom(a.group.raw());
    ASSERT_TRUE(sync2);
    OPCITEMVQT vqt{};
    vqt.vDataValue = i4(7);
    HRESULT* errors = nullptr;
    // The quality part goes through the group's interface, the time stamp below through the
    // server's item interface, so both write paths are seen to refuse.
    vqt.bQualitySpecified = TRUE;
    vqt.wQuality = OPC_QUALITY_GOOD;
    EXPECT_EQ(sync2->WriteVQT(1, &handle, &vqt, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_NOTSUPPORTED);
    ::CoTaskMemFree(errors);
    // Cleared so that the time stamp alone causes the next refusal.
    vqt.bQualitySpecified = FALSE;
    vqt.bTimeStampSpecified = TRUE;
    auto io = ComPtr<IOPCItemIO>::queryFrom(server.raw());
    ASSERT_TRUE(io);
    LPCWSTR ids[] = {id.c_str()};
    EXPECT_EQ(io->WriteVQT(1, ids, &vqt, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_NOTSUPPORTED);
    ::CoTaskMemFree(errors);
    EXPECT_EQ(device->calls.load(), 0) << "nothing goes to the device";
    EXPECT_EQ(cached(), 5);

    // The value alone goes through.
    vqt.bTimeStampSpecified = FALSE;
    EXPECT_EQ(io->WriteVQT(1, ids, &vqt, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    ::CoTaskMemFree(errors);
    EXPECT_EQ(cached(), 7);
}

TEST_F(DeviceWriteTest, anAsyncWriteReportsTheDevicesAnswerAndACancelStopsAQueuedOne)
{
    IoSink sink;
    ComPtr<IConnectionPoint> point = dataPoint(a.group.raw());
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    auto async = ComPtr<IOPCAsyncIO2>::queryFrom(a.group.raw());
    ASSERT_TRUE(async);
    // Queues one write and hands back the id that Cancel2 needs. S_OK means only that the request
    // was accepted; the device's answer comes later, at the sink.
    auto queue = [&](LONG value, DWORD transaction, DWORD& cancelId) {
        fxl::os::win32::com::Variant v = i4(value);
        HRESULT* errors = nullptr;
        EXPECT_EQ(async->Write(1, &handle, &v, transaction, &cancelId, &errors), S_OK);
        ::CoTaskMemFree(errors);
    };

    // The first write waits at the device; the second, still queued, is cancelled.
    device->answer = FX_E_MODBUS_DEVICE_FAILURE;
    // Must be set before the first write is queued, or the device could answer at once and leave
    // no time in which the second is still waiting.
    device->hold = true;
    DWORD first = 0, second = 0;
    queue(8, 1, first);
    // Polls up to 500 times 10 ms, about 5 s, until the first write is at the device. Queueing the
    // second only then settles which of the two is held and which waits.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && device->calls == 0; ++i)
            std::this_thread::sleep_for(10ms);
        return device->calls == 1;
    }());
    queue(9, 2, second);
    EXPECT_EQ(async->Cancel2(second), S_OK);
    device->hold = false;
    ASSERT_TRUE(sink.waitFor(2, 5s));
    const std::vector<IoCall> calls = sink.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, IoCall::writeComplete);
    EXPECT_EQ(calls[0].transactionId, 1u);
    // The master error only says that some item failed; the device's own code is in the item.
    EXPECT_EQ(calls[0].masterError, S_FALSE);
    ASSERT_EQ(calls[0].items.size(), 1u);
    EXPECT_EQ(calls[0].items[0].error, FX_E_MODBUS_DEVICE_FAILURE);
    EXPECT_EQ(calls[1].kind, IoCall::cancelComplete);
    EXPECT_EQ(calls[1].transactionId, 2u);
    EXPECT_EQ(device->calls.load(), 1) << "a cancelled write reached the device";
    EXPECT_EQ(cached(), 5);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

} // namespace
