#include "group_fixture.h"

#include "tests/support/io_sink.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fxl::ComPtr;
using fxtest::IoCall;
using fxtest::IoSink;

class GroupIoTest : public GroupTest {
protected:
    // An active group over one leaf, advised with `sink`; its item's server handle.
    OPCHANDLE prepare(IoSink& sink)
    {
        x = leaf(L"x", 5);
        a = addGroup(L"io");
        const auto handles = addItems(a.group.raw(), {x});
        ComPtr<IConnectionPoint> point = dataPoint(a.group.raw());
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
        async = ComPtr<IOPCAsyncIO2>::queryFrom(a.group.raw());
        EXPECT_TRUE(async);
        return handles[0];
    }
    HRESULT queueRead(OPCHANDLE handle, DWORD transaction)
    {
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        const HRESULT hr = async->Read(1, &handle, transaction, &cancelId, &errors);
        ::CoTaskMemFree(errors);
        return hr;
    }
    HRESULT queueWrite(OPCHANDLE handle, LONG value, DWORD transaction)
    {
        fxl::os::win32::com::Variant v;
        v = static_cast<std::int32_t>(value);
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        const HRESULT hr = async->Write(1, &handle, &v, transaction, &cancelId, &errors);
        ::CoTaskMemFree(errors);
        return hr;
    }
    static std::vector<DWORD> completed(const IoSink& sink)
    {
        std::vector<DWORD> r;
        for (const IoCall& c : sink.calls())
            if (c.kind != IoCall::dataChange)
                r.push_back(c.transactionId);
        return r;
    }
    static LONG valueOf(const std::wstring& id)
    {
        fxl::os::win32::com::Variant v;
        Space::getInstance().getLeaf(id)->getValue(&v);
        return v.lVal;
    }

    std::wstring x;
    Added a;
    ComPtr<IOPCAsyncIO2> async;
};

// The last release does not wait for the completion under way (the releasing thread may serve
// the very client that the completion calls); what it finds queued it drops. The worker ends
// once the completion returns, and lets go of the group and the sink then.
TEST_F(GroupIoTest, theLastReleaseReturnsWhileACompletionIsUnderWay)
{
    IoSink sink;
    const OPCHANDLE item = prepare(sink);
    sink.holdNextCompletion();
    ASSERT_EQ(queueRead(item, 1), S_OK);
    ASSERT_TRUE(sink.waitHeld(5s));
    ASSERT_EQ(queueRead(item, 2), S_OK);
    ASSERT_EQ(queueWrite(item, 9, 3), S_OK);

    std::atomic<bool> released{false};
    std::thread client([&] {
        async.reset();
        a.group.reset();
        common.reset();
        server.reset();
        released = true;
    });
    for (int i = 0; i < 500 && !released; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(released) << "the release waited for its worker inside the client";
    EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 0);
    sink.release();
    client.join();
    for (int i = 0; i < 500 && (fxl::opc::Group::liveObjects() != 0 || sink.refs != 1); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(completed(sink), std::vector<DWORD>{1});
    EXPECT_EQ(valueOf(x), 5) << "a dropped write was made";
    EXPECT_EQ(fxl::opc::Group::liveObjects(), 0);
    EXPECT_EQ(sink.refs, 1u) << "every reference to the sink was let go";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(completed(sink), std::vector<DWORD>{1});
}

// From the worker itself, inside a completion: the queue behind it is dropped.
TEST_F(GroupIoTest, aSinkMayLetGoOfTheServerObjectInsideACompletion)
{
    IoSink sink;
    const OPCHANDLE item = prepare(sink);
    sink.onCall = [&](const IoCall& call) {
        if (call.transactionId != 1)
            return;
        // From the worker: the object and its request manager end here.
        async.reset();
        a.group.reset();
        common.reset();
        server.reset();
    };
    sink.holdNextCompletion();
    ASSERT_EQ(queueRead(item, 1), S_OK);
    ASSERT_TRUE(sink.waitHeld(5s));
    ASSERT_EQ(queueRead(item, 2), S_OK);
    sink.release();
    ASSERT_TRUE(sink.waitFor(1, 5s));
    for (int i = 0; i < 500 && (fxl::opc::Group::liveObjects() != 0 || sink.refs != 1); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 0);
    EXPECT_EQ(fxl::opc::Group::liveObjects(), 0);
    EXPECT_EQ(sink.refs, 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(completed(sink), std::vector<DWORD>{1});
    sink.onCall = nullptr;
}

} // namespace
