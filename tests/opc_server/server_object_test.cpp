/*
 * Exercises the server object through its COM interfaces: status, locales, error texts, client
 * name, group requests, identity and the shutdown connection point. The fixture supplies one
 * object through two pointers, server and common, and a factory for more. Many outputs start with
 * a value that cannot be the answer, so a call that leaves them untouched is noticed. Blocks and
 * strings returned by the server belong to the caller and are handed to TaskMem. The last test
 * covers the generated names, which need no server object.
 */
#include "com_fixture.h"

#include "fxl/opc/names/unique_name.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_error.h"
#include "tests/support/shutdown_sink.h"

#include <objidl.h>
#include <olectl.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fxl::ComPtr;
using fxl::os::win32::com::TaskMem;
using fxtest::ShutdownSink;

// Equal times do not count as later, which is why the tests sleep before they expect the clock to
// have moved on.
bool later(const FILETIME& a, const FILETIME& b)
{
    return ::CompareFileTime(&a, &b) > 0;
}

TEST_F(ServerTest, statusOfAFreshObject)
{
    ::Sleep(2);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // The status block and the vendor string in it are two allocations, so each gets its own
    // holder.
    TaskMem<OPCSERVERSTATUS> owned(status);
    TaskMem<wchar_t> vendor(status->szVendorInfo);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status->wMajorVersion, 2);
    EXPECT_EQ(status->wMinorVersion, 0);
    EXPECT_EQ(status->wBuildNumber, 0);
    EXPECT_EQ(status->wReserved, 0);
    EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status->dwGroupCount, 0u);
    // Without groups nothing has been updated yet, and the time stays zero.
    EXPECT_EQ(status->ftLastUpdateTime.dwLowDateTime, 0u);
    EXPECT_EQ(status->ftLastUpdateTime.dwHighDateTime, 0u);
    EXPECT_TRUE(later(status->ftCurrentTime, status->ftStartTime));
    ASSERT_NE(status->szVendorInfo, nullptr);
    EXPECT_STREQ(status->szVendorInfo, L"KorvexMS");

    // Every answer is a new block with the time of the call.
    ::Sleep(2);
    OPCSERVERSTATUS* again = nullptr;
    ASSERT_EQ(server->GetStatus(&again), S_OK);
    TaskMem<OPCSERVERSTATUS> ownedAgain(again);
    TaskMem<wchar_t> vendorAgain(again->szVendorInfo);
    // The first block is still held here, so a different address can't come from a freed block
    // being used again.
    EXPECT_NE(again, status);
    EXPECT_NE(again->szVendorInfo, status->szVendorInfo);
    EXPECT_TRUE(later(again->ftCurrentTime, status->ftCurrentTime));
    // The current time moves on between the calls, but the start time must not.
    EXPECT_EQ(::CompareFileTime(&again->ftStartTime, &status->ftStartTime), 0);

    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
}

TEST_F(ServerTest, theStartTimeIsWhenTheProcessStartedForEveryServerObject)
{
    // GetProcessTimes wants all four places, though only the creation time is used.
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user));
    ::Sleep(20);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    TaskMem<OPCSERVERSTATUS> owned(status);
    TaskMem<wchar_t> vendor(status->szVendorInfo);
    // The times must match exactly: one taken when the object was made would be at least the
    // length of the sleep too late.
    EXPECT_EQ(::CompareFileTime(&status->ftStartTime, &creation), 0);
    EXPECT_TRUE(later(status->ftCurrentTime, status->ftStartTime));

    ComPtr<IOPCServer> second;
    // This object is made later than the first and must still report the same start.
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IOPCServer, second.putVoid()), S_OK);
    OPCSERVERSTATUS* other = nullptr;
    ASSERT_EQ(second->GetStatus(&other), S_OK);
    TaskMem<OPCSERVERSTATUS> ownedOther(other);
    TaskMem<wchar_t> vendorOther(other->szVendorInfo);
    EXPECT_EQ(::CompareFileTime(&other->ftStartTime, &status->ftStartTime), 0);
}

TEST_F(ServerTest, localesAcceptedAndRefused)
{
    // The value 1 is a locale the server refuses, so the 0 below can only come from the call.
    LCID locale = 1;
    ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
    EXPECT_EQ(locale, 0u);
    for (LCID id : {LCID{9}, LCID{1033}, LCID{LOCALE_INVARIANT}, LCID{LOCALE_USER_DEFAULT}, LCID{LOCALE_SYSTEM_DEFAULT}, LCID{0}}) {
        EXPECT_EQ(common->SetLocaleID(id), S_OK) << id;
        ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
        // The id comes back as it was set: LOCALE_USER_DEFAULT stays 1024 and is not replaced by
        // the user's actual locale.
        EXPECT_EQ(locale, id);
    }
    // Sets a known locale first, so that each refusal below can be shown to leave it in place.
    ASSERT_EQ(common->SetLocaleID(9), S_OK);
    // Ids are matched whole. 2057 (0x0809) has the same primary language, 9, as the accepted 1033
    // (0x0409) and is refused all the same.
    for (LCID id : {LCID{1031}, LCID{1049}, LCID{1}, LCID{0xFFFFFFFF}, LCID{2057}}) {
        EXPECT_EQ(common->SetLocaleID(id), E_INVALIDARG) << id;
        ASSERT_EQ(common->GetLocaleID(&locale), S_OK);
        EXPECT_EQ(locale, 9u);
    }
    EXPECT_EQ(common->GetLocaleID(nullptr), E_INVALIDARG);
}

TEST_F(ServerTest, availableLocalesInTheirOrder)
{
    DWORD count = 0;
    LCID* ids = nullptr;
    ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &ids), S_OK);
    TaskMem<LCID> owned(ids);
    ASSERT_EQ(count, 6u);
    // These are the six ids that SetLocaleID accepts, and their order is part of the check.
    EXPECT_EQ(std::vector<LCID>(ids, ids + count), (std::vector<LCID>{1033, 9, 2048, 1024, 0, 127}));
    // The pointer in ids may change here, since owned already holds the block.
    EXPECT_EQ(common->QueryAvailableLocaleIDs(nullptr, &ids), E_INVALIDARG);
    EXPECT_EQ(common->QueryAvailableLocaleIDs(&count, nullptr), E_INVALIDARG);
}

TEST_F(ServerTest, errorStringsThroughBothInterfaces)
{
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    // The OPC text comes in English even for 1031, a locale that SetLocaleID refuses.
    ASSERT_EQ(server->GetErrorString(OPC_E_DUPLICATENAME, 1031, &text), S_OK);
    TaskMem<wchar_t> a(text);
    EXPECT_STREQ(text, L"Duplicate name not allowed.");

    // This version takes no locale argument.
    ASSERT_EQ(common->GetErrorString(OPC_E_INVALIDHANDLE, &text), S_OK);
    TaskMem<wchar_t> b(text);
    EXPECT_STREQ(text, L"The value of the handle is invalid.");

    // A system code through the object's locale.
    ASSERT_EQ(common->SetLocaleID(1033), S_OK);
    ASSERT_EQ(common->GetErrorString(E_ACCESSDENIED, &text), S_OK);
    TaskMem<wchar_t> c(text);
    ASSERT_NE(text, nullptr);
    // Windows supplies this text and its wording can differ between systems, so only its presence
    // is checked.
    EXPECT_GT(std::wstring(text).size(), 0u);

    // A code without any text, and no place for the answer.
    text = reinterpret_cast<LPWSTR>(1);
    // For a code without text the call fails and sets the pointer to null, so the caller has
    // nothing to free.
    EXPECT_EQ(server->GetErrorString(static_cast<HRESULT>(0xC0040002), 0, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(common->GetErrorString(static_cast<HRESULT>(0xC0040404), &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(server->GetErrorString(OPC_E_RANGE, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(common->GetErrorString(OPC_E_RANGE, nullptr), E_INVALIDARG);
}

TEST_F(ServerTest, clientNameIsKeptWholeUnderConcurrentCalls)
{
    EXPECT_EQ(common->SetClientName(L"first client"), S_OK);
    EXPECT_EQ(common->SetClientName(nullptr), E_INVALIDARG);
    // The two names differ in length and letter, so a mixture of two writes would equal neither of
    // them.
    const std::wstring a(300, L'a');
    const std::wstring b(5, L'b');
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
                common->SetClientName((t % 2 ? a : b).c_str());
        });
    // Destroying a jthread joins it, so all writers have finished before the name is read.
    threads.clear();
    // IOPCCommon can set the client name but not return it, so the test goes to the class behind
    // the interface. The cast holds only because the object was made in this process.
    auto* object = static_cast<fxl::opc::Ferrox*>(common.raw());
    const std::wstring name = object->clientName();
    // Which thread wrote last is open, so either name is right as long as it is whole.
    EXPECT_TRUE(name == a || name == b);
}

TEST_F(ServerTest, oneIdentityOverItsParts)
{
    ComPtr<IUnknown> identity = ComPtr<IUnknown>::queryFrom(server.raw());
    ASSERT_TRUE(identity);
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(server.raw());
    ASSERT_TRUE(container);
    auto properties = ComPtr<IOPCItemProperties>::queryFrom(server.raw());
    auto position = ComPtr<IOPCBrowseServerAddressSpace>::queryFrom(server.raw());
    auto browse = ComPtr<IOPCBrowse>::queryFrom(server.raw());
    auto io = ComPtr<IOPCItemIO>::queryFrom(server.raw());
    ASSERT_TRUE(properties && position && browse && io);
    // Each cast leads to IUnknown through a different interface, so these pointers may differ
    // although they belong to one object.
    for (IUnknown* part : {static_cast<IUnknown*>(server.raw()), static_cast<IUnknown*>(common.raw()),
                           static_cast<IUnknown*>(container.raw()), static_cast<IUnknown*>(properties.raw()),
                           static_cast<IUnknown*>(position.raw()), static_cast<IUnknown*>(browse.raw()),
                           static_cast<IUnknown*>(io.raw())}) {
        // From every part, the query for IUnknown must give one pointer, and the other queries
        // must lead back to the parts already held.
        EXPECT_EQ(ComPtr<IUnknown>::queryFrom(part).raw(), identity.raw());
        EXPECT_EQ(ComPtr<IOPCBrowse>::queryFrom(part).raw(), browse.raw());
        EXPECT_EQ(ComPtr<IOPCItemIO>::queryFrom(part).raw(), io.raw());
        EXPECT_EQ(ComPtr<IOPCServer>::queryFrom(part).raw(), server.raw());
        EXPECT_EQ(ComPtr<IOPCCommon>::queryFrom(part).raw(), common.raw());
    }
    // Counting through any part counts the whole object.
    const ULONG n = container->AddRef();
    EXPECT_EQ(server->AddRef(), n + 1);
    EXPECT_EQ(browse->AddRef(), n + 2);
    EXPECT_EQ(io->Release(), n + 1);
    EXPECT_EQ(common->Release(), n);
    EXPECT_EQ(container->Release(), n - 1);
}

TEST_F(ServerTest, interfacesNotImplementedAreNotAnswered)
{
    // An interface unknown to the server, and interfaces that only groups or other servers have.
    const IID unknown = {0x7CCE5CFB, 0x28D7, 0x4B4D, {0xA4, 0x05, 0xC5, 0x4E, 0x6F, 0x3A, 0xC1, 0x4A}};
    for (const IID& iid : {unknown, IID_IPersistFile, IID_IOPCSyncIO, IID_IOPCGroupStateMgt, IID_IClassFactory}) {
        // A refused query must replace this value with null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(server->QueryInterface(iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    // A missing output gives E_POINTER here, while the server's own methods answer E_INVALIDARG.
    EXPECT_EQ(server->QueryInterface(IID_IOPCCommon, nullptr), E_POINTER);
}

TEST_F(ServerTest, groupRequestsOfAServerWithoutGroups)
{
    ComPtr<IUnknown> unk;
    EXPECT_EQ(server->GetGroupByName(L"unknown", IID_IUnknown, unk.put()), E_INVALIDARG);
    EXPECT_FALSE(unk);
    EXPECT_EQ(server->GetGroupByName(L"", IID_IUnknown, unk.put()), E_INVALIDARG);
    EXPECT_EQ(server->GetGroupByName(L"x", IID_IUnknown, nullptr), E_INVALIDARG);
    // An unknown handle fails in the same way with and without force.
    EXPECT_EQ(server->RemoveGroup(1, FALSE), E_FAIL);
    EXPECT_EQ(server->RemoveGroup(1, TRUE), E_FAIL);

    // Just above the upper limit of 100 percent.
    FLOAT deadband = 100.5f;
    OPCHANDLE handle = 7;
    DWORD rate = 7;
    EXPECT_EQ(server->AddGroup(L"g", TRUE, 1000, 1, nullptr, &deadband, 0, &handle, &rate, IID_IUnknown, unk.put()),
              E_INVALIDARG);
    // Handle and rate are cleared although the group was refused.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(rate, 0u);
    // The dead band is left out this time, so the refusal is due to the missing place for the
    // server handle.
    EXPECT_EQ(server->AddGroup(L"g", TRUE, 1000, 1, nullptr, nullptr, 0, nullptr, &rate, IID_IUnknown, unk.put()),
              E_INVALIDARG);

    for (OPCENUMSCOPE scope : {OPC_ENUM_ALL, OPC_ENUM_PUBLIC, OPC_ENUM_PRIVATE_CONNECTIONS}) {
        ComPtr<IUnknown> e;
        // S_FALSE means there is nothing to list, but the caller still gets a working enumerator
        // that is empty.
        ASSERT_EQ(server->CreateGroupEnumerator(scope, IID_IEnumString, e.put()), S_FALSE);
        auto strings = ComPtr<IEnumString>::queryFrom(e.raw());
        ASSERT_TRUE(strings);
        LPOLESTR name = nullptr;
        ULONG fetched = 5;
        EXPECT_EQ(strings->Next(1, &name, &fetched), S_FALSE);
        EXPECT_EQ(fetched, 0u);
        ASSERT_EQ(server->CreateGroupEnumerator(scope, IID_IEnumUnknown, e.put()), S_FALSE);
        EXPECT_TRUE(ComPtr<IEnumUnknown>::queryFrom(e.raw()));
    }
    ComPtr<IUnknown> e;
    // An enumerator exists only as strings or as unknowns; another interface is refused and the
    // output stays empty.
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IOPCServer, e.put()), E_NOINTERFACE);
    EXPECT_FALSE(e);
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, nullptr), E_INVALIDARG);
}

TEST_F(ServerTest, shutdownConnectionPoint)
{
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(server.raw());
    ASSERT_TRUE(container);
    ComPtr<IConnectionPoint> point;
    // The data callback belongs to groups, so the server has no point for it.
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.put()), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(point);
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.put()), S_OK);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, IID_IOPCShutdown));
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
    EXPECT_EQ(back.raw(), container.raw());

    // One sink per point: a second one is refused and the first is kept.
    ShutdownSink sink;
    ShutdownSink second;
    DWORD first = 0, other = 9;
    ASSERT_EQ(point->Advise(&sink, &first), S_OK);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(point->Advise(&second, &other), CONNECT_E_ADVISELIMIT);
    // The refused Advise clears the cookie, so the caller's 9 can't be taken for a valid one.
    EXPECT_EQ(other, 0u);
    // One reference is the sink's own and one is held by the connection point.
    EXPECT_EQ(sink.refs, 2u);
    // Whatever the refused call took on this sink has been given back.
    EXPECT_EQ(second.refs, 1u);

    IEnumConnections* connections = reinterpret_cast<IEnumConnections*>(1);
    EXPECT_EQ(point->EnumConnections(&connections), E_NOTIMPL);
    EXPECT_EQ(connections, nullptr);
    EXPECT_EQ(point->EnumConnections(nullptr), E_POINTER);

    // A cookie that was never given out disconnects nothing, and the sink keeps its reference.
    EXPECT_EQ(point->Unadvise(first + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(sink.refs, 2u);
    EXPECT_EQ(point->Unadvise(first), S_OK);
    // A cookie works once; the second call finds no connection.
    EXPECT_EQ(point->Unadvise(first), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(sink.refs, 1u);

    // A sink without the interface: the refusal as the sink gave it.
    ShutdownSink wrong;
    wrong.answersShutdown = false;
    DWORD cookie = 9;
    EXPECT_EQ(point->Advise(&wrong, &cookie), E_NOINTERFACE);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    // The sink is the same but the cookie is new, so the old cookie can't end this connection.
    EXPECT_NE(cookie, first);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* listed[2]{};
    ULONG fetched = 0;
    // Two are asked for and only the shutdown point exists, hence S_FALSE with one fetched.
    ASSERT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], point.raw());
    // Next returned the point with a reference for the caller; keeping it would hold the object
    // alive and spoil the count below.
    listed[0]->Release();

    // A held connection point keeps the object; its last release frees the sinks.
    back.reset();
    container.reset();
    points.reset();
    common.reset();
    server.reset();
    // Only point is left holding the object, and that is enough.
    EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 1);
    // The second connection is still open here. The reset must come before the end of the test,
    // because point is declared before sink and would otherwise release it after the sink is gone.
    point.reset();
    EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 0);
    EXPECT_EQ(sink.refs, 1u);
}

TEST(UniqueName, countsAcrossThreadsWithoutRepeats)
{
    const std::wstring first = fxl::opc::uniqueName();
    const auto suffix = std::wstring(L"_Name_FXL_LIB");
    ASSERT_GT(first.size(), suffix.size());
    EXPECT_EQ(first.substr(first.size() - suffix.size()), suffix);
    // stoul reads the leading digits and stops at the underscore.
    const unsigned long n = std::stoul(first);
    EXPECT_EQ(fxl::opc::uniqueName(), std::to_wstring(n + 1) + suffix);

    // Each thread fills its own list, so the lists need no lock and only uniqueName is shared.
    std::vector<std::vector<std::wstring>> names(4);
    {
        // The end of this scope joins the threads, so the lists are complete before they are
        // merged.
        std::vector<std::jthread> threads;
        for (auto& list : names)
            threads.emplace_back([&list] {
                for (int i = 0; i < 1000; ++i)
                    list.push_back(fxl::opc::uniqueName());
            });
    }
    std::set<std::wstring> all;
    for (const auto& list : names)
        all.insert(list.begin(), list.end());
    // Four threads with 1000 names each; a repeated name would make the set smaller.
    EXPECT_EQ(all.size(), 4000u);
}

} // namespace
