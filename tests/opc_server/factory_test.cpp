/*
 * Tests a class factory and the server objects it makes: the interfaces answered, the state after
 * a failure, object lifetime, and how locks reach COM's process reference count. The live-object
 * count is the measure of a leak, so a test lets go of its servers before expecting 0. The tests
 * on the fixture need a final-constructed address space; the last test needs the opposite and
 * skips itself when it comes too late.
 */
#include "com_fixture.h"

#include "fxl/os/win32/com/allocator.h"

#include <objidl.h>

namespace {

using fxl::ComPtr;
using fxl::opc::Ferrox;
using fxl::opc::FerroxFactory;

class FactoryTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        fxl::opc::address_space::AddressSpace::getInstance().finalConstruct(L".");
    }
    FerroxFactory factory;
};

TEST_F(FactoryTest, answersOnlyTheClassFactoryInterfaces)
{
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory.QueryInterface(IID_IOPCServer, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory.QueryInterface(IID_IClassFactory, nullptr), E_INVALIDARG);
    for (const IID& iid : {IID_IClassFactory, IID_IUnknown}) {
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(factory.QueryInterface(iid, unknown.putVoid()), S_OK);
        EXPECT_EQ(unknown.raw(), static_cast<IUnknown*>(&factory));
    }
    // The count starts at 1 and the loop's pointers have given theirs back, so one AddRef makes 2.
    EXPECT_EQ(factory.AddRef(), 2u);
    EXPECT_EQ(factory.Release(), 1u);
}

TEST_F(FactoryTest, refusesAggregationWhateverTheInterface)
{
    ComPtr<IUnknown> outer;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, outer.putVoid()), S_OK);
    // The outer object is a live server itself, so the refusals are measured against the count now
    // and not against 0.
    const long before = Ferrox::liveObjects();
    // COM lets an aggregating caller ask for IUnknown only, so that entry shows the refusal is not
    // just about a wrong interface.
    for (const IID& iid : {IID_IOPCServer, IID_IUnknown, IID_IOPCCommon}) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory.CreateInstance(outer.raw(), iid, &p), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(Ferrox::liveObjects(), before);
}

TEST_F(FactoryTest, aFailedQueryDestroysTheNewObject)
{
    // None of these belongs to a server object. An object made for the query must not outlive its
    // failure, hence the count of 0 after each round.
    for (const IID& iid : {IID_IPersistFile, IID_IOPCSyncIO, IID_IOPCGroupStateMgt, IID_IClassFactory}) {
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory.CreateInstance(nullptr, iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(Ferrox::liveObjects(), 0);
    }
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, nullptr), E_POINTER);
    EXPECT_EQ(Ferrox::liveObjects(), 0);
}

TEST_F(FactoryTest, handsOutRunningObjectsThatEndWithTheirLastRelease)
{
    ComPtr<IOPCServer> server;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, server.putVoid()), S_OK);
    EXPECT_EQ(Ferrox::liveObjects(), 1);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // The status block and the vendor string inside it are separate allocations, both the caller's
    // to free. Destruction runs in reverse, so the string goes before the block.
    fxl::os::win32::com::TaskMem<OPCSERVERSTATUS> owned(status);
    fxl::os::win32::com::TaskMem<wchar_t> vendor(status->szVendorInfo);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);

    ComPtr<IOPCServer> second;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, second.putVoid()), S_OK);
    EXPECT_NE(second.raw(), server.raw());
    EXPECT_EQ(Ferrox::liveObjects(), 2);
    server.reset();
    second.reset();
    EXPECT_EQ(Ferrox::liveObjects(), 0);
}

// Reads the process count by one more reference of its own.
ULONG serverProcessCount()
{
    // With a count of 2 the extra reference reads 3, and 2 is returned. Call it only while another
    // reference is held: a release that reaches 0 makes COM suspend the process's class objects.
    const ULONG n = ::CoAddRefServerProcess();
    ::CoReleaseServerProcess();
    return n - 1;
}

TEST_F(FactoryTest, lockServerCountsOnTheProcessOnlyWhenServingOutOfProcess)
{
    // A reference of the test's own, so that the count never returns to 0 in between.
    ::CoAddRefServerProcess();
    const ULONG base = serverProcessCount();

    // Not yet marked as registered, the factory accepts lock and unlock but leaves the process
    // count alone.
    EXPECT_EQ(factory.LockServer(TRUE), S_OK);
    EXPECT_EQ(serverProcessCount(), base);
    EXPECT_EQ(factory.LockServer(FALSE), S_OK);
    EXPECT_EQ(serverProcessCount(), base);

    // From here each lock takes one process reference and each matching unlock gives one back:
    // base, base + 1, base + 2, and down again.
    factory.setRegisteredWithCom(true);
    EXPECT_EQ(factory.LockServer(TRUE), S_OK);
    EXPECT_EQ(serverProcessCount(), base + 1);
    EXPECT_EQ(factory.LockServer(TRUE), S_OK);
    EXPECT_EQ(serverProcessCount(), base + 2);
    EXPECT_EQ(factory.LockServer(FALSE), S_OK);
    EXPECT_EQ(factory.LockServer(FALSE), S_OK);
    EXPECT_EQ(serverProcessCount(), base);
    // Unlocks that no lock preceded release nothing: the count below is the server's own.
    EXPECT_EQ(factory.LockServer(FALSE), S_OK);
    EXPECT_EQ(factory.LockServer(FALSE), S_OK);
    EXPECT_EQ(serverProcessCount(), base);
    // The lock after the surplus unlocks must count at once, which shows that they left no
    // negative balance to make up.
    EXPECT_EQ(factory.LockServer(TRUE), S_OK);
    EXPECT_EQ(serverProcessCount(), base + 1);
    EXPECT_EQ(factory.LockServer(FALSE), S_OK);
    EXPECT_EQ(serverProcessCount(), base);

    // Server objects do not count on the process.
    ComPtr<IOPCServer> server;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, server.putVoid()), S_OK);
    EXPECT_EQ(serverProcessCount(), base);
    ::CoReleaseServerProcess();
}

TEST_F(FactoryTest, theStaticInstanceSurvivesBalancedCounting)
{
    FerroxFactory& f = FerroxFactory::instance();
    EXPECT_EQ(&f, &FerroxFactory::instance());
    // The expected 2 and 1 hold only while nobody else has a reference to this shared instance.
    EXPECT_EQ(f.AddRef(), 2u);
    EXPECT_EQ(f.Release(), 1u);
}

TEST(FactoryBeforeAddressSpace, refusesToBuildAServerObject)
{
    // The address space is shared by the process, so a test that ran earlier may have made it
    // ready, and the refusal can then no longer be seen.
    if (fxl::opc::address_space::AddressSpace::getInstance().isFinalConstructed())
        GTEST_SKIP() << "the address space of this process is already final-constructed";
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    try {
        // Built directly, the object reports the missing address space by an exception. Through
        // the factory the same case must come out as E_UNEXPECTED, since an exception must not
        // cross a COM call.
        Ferrox object;
        ADD_FAILURE() << "constructed";
    } catch (const fxl::opc::address_space::AddressSpace::NotFinalConstruct& e) {
        EXPECT_EQ(e.functionName(), L"fxl::opc::Ferrox::Ferrox");
    }
    FerroxFactory factory;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, &p), E_UNEXPECTED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Ferrox::liveObjects(), 0);
    ::CoUninitialize();
}

} // namespace
