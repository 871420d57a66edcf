/*
 * Drives OPC groups from a separate client process, through the COM proxies, against two servers:
 * Ferrox itself and a fixture server whose leaves the tests can change. A typical test adds a
 * group, adds items to it, advises a sink, changes a leaf through the control object and then
 * checks what the sink recorded. Callbacks arrive on COM's threads while the test thread waits, so
 * state shared between them is atomic or behind a lock. Group pointers are released before a group
 * is removed where a plain S_OK is expected, because a group still referenced answers an unforced
 * removal differently. Two tests also start a second client program and meet it through a named
 * event.
 */
#include "ferrox/shell/server_identity.h"
#include "fxl/com_ptr.h"
#include "fxl/lexical_cast.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"
#include "tests/support/data_sink.h"
#include "tests/support/ferrox_process.h"
#include "tests/support/ferrox_session.h"
#include "tests/support/fixture_client.h"
#include "tests/support/group_items.h"
#include "tests/support/group_state.h"
#include "tests/support/process.h"
#include "tools/opc_client/client.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fxl::ComPtr;
using fxtest::DataChangeCall;
using fxtest::DataSink;
namespace fixture = fxtest::fixture;

// Sinks live to the end of the process: a server may still release one after the test.
DataSink& newSink()
{
    // The deque is allocated once and never deleted, so no destructor runs at exit. Appending to a
    // deque leaves references to its existing elements valid, so sinks handed out earlier stay
    // usable.
    static auto* all = new std::deque<DataSink>;
    return all->emplace_back();
}

// What one AddGroup call answered. The state pointer holds a reference to the group, so it has to
// be reset before RemoveGroup without force can answer S_OK. Until a call has been made, hr reads
// as a failure.
struct Group {
    ComPtr<IOPCGroupStateMgt> state;
    OPCHANDLE handle = 0;
    DWORD revisedRate = 0;
    HRESULT hr = E_FAIL;
};

// Returns the outcome instead of asserting on it, because callers also expect answers other than
// S_OK, such as a revised rate or a duplicate name. The time bias and deadband are passed as null
// and the locale as 0.
Group addGroup(IOPCServer& server, const wchar_t* name, BOOL active, DWORD rate, OPCHANDLE client)
{
    Group g;
    g.hr = server.AddGroup(name, active, rate, client, nullptr, nullptr, 0, &g.handle, &g.revisedRate,
                           IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(g.state.put()));
    return g;
}

using Added = fxtest::AddedItems;
using fxtest::addItems;

// Returns the connection cookie, or 0 if the container, the connection point or the Advise itself
// fails, so callers test for a nonzero result. The local pointer to the point is released on
// return, while the connection stays until it is unadvised or the group goes.
DWORD advise(IUnknown* group, DataSink& sink)
{
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(group);
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (container && SUCCEEDED(container->FindConnectionPoint(IID_IOPCDataCallback, point.put())))
        point->Advise(&sink, &cookie);
    return cookie;
}

// Strictly later: two equal time stamps give false.
bool later(const FILETIME& a, const FILETIME& b)
{
    return ::CompareFileTime(&a, &b) > 0;
}

// Gives the names in the order the server enumerates them. A failed enumeration also gives an
// empty vector, so callers compare with a size or content that is not empty.
std::vector<std::wstring> groupNames(IOPCServer& server)
{
    ComPtr<IUnknown> e;
    std::vector<std::wstring> names;
    if (FAILED(server.CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, e.put())))
        return names;
    auto strings = ComPtr<IEnumString>::queryFrom(e.raw());
    LPOLESTR name = nullptr;
    ULONG fetched = 0;
    // Fetches one name per call. At the end Next answers S_FALSE, which stops the loop; each
    // string fetched belongs to the caller and goes back to the COM task allocator.
    while (strings && strings->Next(1, &name, &fetched) == S_OK && fetched == 1) {
        names.emplace_back(name ? name : L"");
        ::CoTaskMemFree(name);
    }
    return names;
}

class FerroxGroups : public remote::FerroxSessionTest {};

// Across processes a name and every [out] pointer must be given (the proxies refuse nulls).
TEST_F(FerroxGroups, groupsAcrossTheProcessBoundary)
{
    ASSERT_TRUE(remote::ensureRegistered());
    {
        // The enclosing block releases every pointer to Ferrox before the process is looked up and
        // told to close below.
        auto server = opcclient::connect(fxl::lexicalCast<GUID>(std::wstring(ferrox::serverClsid)));
        ASSERT_TRUE(server);
        Group one = addGroup(*server.get(), L"one", FALSE, 150, 7);
        // A rate the server cannot keep is still a success: 150 ms is asked for, 200 ms is
        // granted, and the group exists. That is why the code is compared exactly and not just
        // tested for success.
        EXPECT_EQ(one.hr, OPC_S_UNSUPPORTEDRATE);
        EXPECT_EQ(one.revisedRate, 200u);
        ASSERT_TRUE(one.state);
        Group unnamed = addGroup(*server.get(), L"", TRUE, 1000, 8);
        ASSERT_EQ(unnamed.hr, S_OK);
        // The refused duplicate leaves nothing behind, so the status still counts two groups.
        EXPECT_EQ(addGroup(*server.get(), L"one", TRUE, 1000, 9).hr, OPC_E_DUPLICATENAME);
        EXPECT_EQ(opcclient::getStatus(*server.get()).groupCount, 2u);

        const auto names = groupNames(*server.get());
        ASSERT_EQ(names.size(), 2u);
        // The enumeration does not follow the order of creation: "one" was added first but comes
        // second, after the name the server made up for the group added with an empty one.
        EXPECT_EQ(names[1], L"one");
        EXPECT_NE(names[0].find(L"_Name_FXL_LIB"), std::wstring::npos);

        ComPtr<IOPCItemMgt> byName;
        ASSERT_EQ(server->GetGroupByName(L"one", IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(byName.put())), S_OK);
        // This server has no leaves yet.
        Added none = addItems(byName.raw(), {L"no.such.item"});
        // S_FALSE says the call as a whole went through but an item did not; the reason is in that
        // item's own error.
        EXPECT_EQ(none.hr, S_FALSE);
        EXPECT_EQ(none.errors, std::vector<HRESULT>{OPC_E_UNKNOWNITEMID});

        DataSink& sink = newSink();
        const DWORD cookie = advise(one.state.raw(), sink);
        EXPECT_NE(cookie, 0u);
        BOOL on = TRUE;
        DWORD revisedRate = 0;
        // A null input leaves that property as it is, so this only activates the group and the
        // rate checked below is still 200. The revised rate is an output and needs a real pointer
        // even when no rate is asked for.
        ASSERT_EQ(one.state->SetState(nullptr, &revisedRate, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(one.state->SetName(L"renamed"), S_OK);
        const fxtest::GroupState s = fxtest::stateOf(one.state.raw());
        ASSERT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.name, L"renamed");
        EXPECT_EQ(s.rate, 200u);
        EXPECT_EQ(s.active, TRUE);
        EXPECT_EQ(s.client, 7u);
        EXPECT_EQ(s.handle, one.handle);

        ComPtr<IOPCGroupStateMgt> clone;
        ASSERT_EQ(one.state->CloneGroup(L"copy", IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(clone.put())),
                  S_OK);
        EXPECT_EQ(groupNames(*server.get()).size(), 3u);

        // Both one.state and byName still refer to the group, so the unforced removal answers "in
        // use". The group is nevertheless gone for its clients: the pointer stays valid to call,
        // but SetName on it now answers E_FAIL.
        EXPECT_EQ(server->RemoveGroup(one.handle, FALSE), OPC_S_INUSE);
        EXPECT_EQ(one.state->SetName(L"again"), E_FAIL);
        byName.reset();
        one.state.reset();
        unnamed.state.reset();
        // Its one pointer was reset just above, so this removal is complete and answers S_OK. The
        // handle is then unknown, and using it a second time fails.
        EXPECT_EQ(server->RemoveGroup(unnamed.handle, FALSE), S_OK);
        EXPECT_EQ(server->RemoveGroup(unnamed.handle, FALSE), E_FAIL);
        // No item, no change: the sink was never called.
        EXPECT_EQ(sink.count(), 0u);
        clone.reset();
    }
    const auto pids = remote::ferroxProcesses();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(remote::closeFerrox(pids.front()));
}

// A configuration of one simulated node, in the .koc form (UTF-16LE lines with CR LF).
std::wstring writeSimulatedConfiguration()
{
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    // The temp path already ends in a backslash. The process id keeps test processes that run at
    // the same time from sharing a file.
    const std::wstring path = std::wstring(folder) + L"fx_busy_" + std::to_wstring(::GetCurrentProcessId()) + L".koc";
    // The tag names have to match those the busy client adds: it insists on S_OK for all three and
    // exits with 4 otherwise. A wchar_t is 16 bits wide here, so the string's bytes can be written
    // to the file as they are.
    const std::wstring text =
        L"<node name=\"Simulation\" protocol=\"0\" slave=\"0\" simulate=\"1\">\r\n"
        L"\t<tag name=\"Simulation.Byte\" type=\"16\" register=\"3\" address=\"0\">\r\n"
        L"\t<tag name=\"Simulation.Long\" type=\"3\" register=\"3\" address=\"1\">\r\n"
        L"\t<tag name=\"Simulation.Double\" type=\"5\" register=\"3\" address=\"3\">\r\n"
        L"</node>\r\n";
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // An empty path reports the failure; the caller asserts on it before using the path.
    if (file == INVALID_HANDLE_VALUE)
        return {};
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
    ::CloseHandle(file);
    return path;
}

// Ferrox told to exit while a client process reads and watches: Ferrox ends by itself within
// its bound with exit code 0, and the client's calls fail and return.
TEST_F(FerroxGroups, exitWithABusyClientEndsInOrder)
{
    ASSERT_TRUE(remote::ensureRegistered());
    const std::wstring koc = writeSimulatedConfiguration();
    ASSERT_FALSE(koc.empty());
    // Has to be done before the client runs, because the client's connect is what starts Ferrox.
    ASSERT_TRUE(remote::writeSettings(1, koc));
    // Created before the client starts: the client merely opens the event by name and goes on
    // without signalling if it is not there. Being a manual-reset event, it stays set once
    // signalled.
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, L"FxBusyClient.ready");
    ASSERT_TRUE(ready);
    // 99 means that no exit code was read. It survives an early return from the callback below as
    // well as a forced termination, so the check for 0 fails in both cases, even though the ending
    // time may still be 0 and pass its own check.
    DWORD ferroxCode = 99;
    std::chrono::milliseconds ending{0};
    const fxtest::ProgramRun client = fxtest::runProgram(
        L"\"" + fxtest::windowsPath(FX_BUSY_CLIENT_EXE) + L"\"", 90s, [&](const std::function<std::string()>&) {
            if (::WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0)
                return;
            const auto pids = remote::ferroxProcesses();
            if (pids.size() != 1)
                return;
            // Opened before Ferrox is told to exit, since a handle keeps the exit code readable
            // after the process has ended and keeps its id from being reused.
            HANDLE ferrox = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                          pids.front());
            HWND window = remote::mainWindowOf(pids.front());
            if (!ferrox || !window)
                return;
            // The client is in the middle of its reads now.
            std::this_thread::sleep_for(500ms);
            const auto start = std::chrono::steady_clock::now();
            ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(32771, 0), 0); // "Exit"
            // Ferrox gets 30 s to end by itself, twice what the check below allows, so a slow exit
            // is still measured. After that it is killed, so that it cannot disturb later tests,
            // and its code stays at 99.
            if (::WaitForSingleObject(ferrox, 30000) == WAIT_OBJECT_0)
                ::GetExitCodeProcess(ferrox, &ferroxCode);
            else
                ::TerminateProcess(ferrox, 98);
            ending = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            ::CloseHandle(ferrox);
        });
    ::CloseHandle(ready);
    remote::forgetLastConfiguration();
    ::DeleteFileW(koc.c_str());
    EXPECT_EQ(ferroxCode, 0u) << "Ferrox did not end by itself, or crashed";
    // The shutdown notice (1 s) and the end of what the clients hold (5 s), with room for load.
    EXPECT_LT(ending, 15s);
    // The client exits with 0 only if at least one of its calls failed and it got through its
    // loop; 10 would mean that it never noticed the exit.
    EXPECT_EQ(client.exitCode, 0u) << client.out << client.err;
    // Told in order: its objects were cut off (Wine unregisters their interfaces: RPC_S_UNKNOWN_IF)
    // or their groups removed while Ferrox still ran; not a call cut short by a process that went
    // away beneath it (RPC_S_CALL_FAILED) or one that found it gone (RPC_S_SERVER_UNAVAILABLE).
    const auto at = client.out.find("first failure 0x");
    ASSERT_NE(at, std::string::npos) << client.out;
    // "first failure " is 14 characters long, so the substring starts at "0x" and takes it with
    // the eight digits. For example, "0x80004005" parses to an unsigned value that fits 32 bits,
    // and the cast turns it into the negative HRESULT E_FAIL.
    const auto first = static_cast<HRESULT>(std::stoul(client.out.substr(at + 14, 10), nullptr, 16));
    EXPECT_TRUE(first == E_FAIL || first == RPC_E_DISCONNECTED || first == CO_E_OBJNOTCONNECTED ||
                first == HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF))
        << std::hex << first << " " << client.out;
}

// Gives each test a server process of its own: running fixture servers are ended before and after,
// so groups and leaf values do not carry over. The server pointer is the client's main connection,
// and control changes the leaves without going through OPC.
class FixtureGroups : public testing::Test {
protected:
    void SetUp() override
    {
        // Clears away a server left over from a run that did not reach its TearDown.
        fixture::endServers();
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_TRUE(fixture::registerServer());
        server = fixture::connect();
        ASSERT_TRUE(server);
        control = std::make_unique<fixture::Control>();
        ASSERT_TRUE(control->valid());
    }
    void TearDown() override
    {
        control.reset();
        // The member would otherwise be released by its destructor, after CoUninitialize, when COM
        // pointers may no longer be used.
        server.reset();
        ::CoUninitialize();
        fixture::endServers();
    }

    ComPtr<IOPCServer> server;
    std::unique_ptr<fixture::Control> control;
};

// Follows the number of reports through the whole life of a subscription: 1 after the first scan,
// 2 after a store, still 2 while the changed item or the group is inactive, and 3 on activation.
TEST_F(FixtureGroups, callbacksCarryTheGroupsAndItemsHandlesValuesQualitiesAndTimeStamps)
{
    Group g = addGroup(*server.get(), L"watched", TRUE, 100, 77);
    ASSERT_EQ(g.hr, S_OK);
    // Stored before the items are added, so the first report must already carry 11 for leaf 1.
    ASSERT_TRUE(control->store(1, 11));
    Added items = addItems(g.state.raw(), {fixture::leafId(0), fixture::leafId(1), fixture::leafId(2)});
    ASSERT_EQ(items.hr, S_OK);
    DataSink& sink = newSink();
    FILETIME before{};
    ::GetSystemTimeAsFileTime(&before);
    ASSERT_NE(advise(g.state.raw(), sink), 0u);

    // The first scan reports every item it has never read, in handle order.
    ASSERT_TRUE(sink.waitFor(1, 10s));
    DataChangeCall first = sink.calls()[0];
    // Transaction id 0 marks a report from the subscription, as opposed to the answer to a
    // request.
    EXPECT_EQ(first.transactionId, 0u);
    EXPECT_EQ(first.group, 77u);
    ASSERT_EQ(first.items.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The client handles of the added items count up from 100, so leaf 1 is known to the sink
        // as 101.
        EXPECT_EQ(first.items[i].clientHandle, 100u + i);
        EXPECT_EQ(first.items[i].quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(first.items[i].error, S_OK);
        EXPECT_EQ(first.items[i].value.vt, VT_I4);
    }
    EXPECT_EQ(first.items[1].value.lVal, 11);

    // One store, one report; nothing more while nothing changes.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(control->store(1, 42));
    ASSERT_TRUE(sink.waitFor(2, 10s));
    // Five periods of the 100 ms rate, in which a repeated report would show up as a third call.
    std::this_thread::sleep_for(500ms);
    auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 2u);
    // A report carries the changed items alone: of the three, just leaf 1, now 42.
    ASSERT_EQ(calls[1].items.size(), 1u);
    EXPECT_EQ(calls[1].items[0].clientHandle, 101u);
    EXPECT_EQ(calls[1].items[0].value.lVal, 42);
    EXPECT_TRUE(later(calls[1].items[0].timeStamp, before));
    EXPECT_TRUE(later(calls[1].items[0].timeStamp, first.items[1].timeStamp));

    // An inactive item, then an inactive group: nothing.
    auto mgt = ComPtr<IOPCItemMgt>::queryFrom(g.state.raw());
    HRESULT* errors = nullptr;
    // Leaf 2 is switched off by its server handle before it is stored to, so the change to 5 must
    // not be reported.
    ASSERT_EQ(mgt->SetActiveState(1, &items.handles[2], FALSE, &errors), S_OK);
    ::CoTaskMemFree(errors);
    ASSERT_TRUE(control->store(2, 5));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink.count(), 2u);
    BOOL off = FALSE, on = TRUE;
    DWORD revisedRate = 0;
    ASSERT_EQ(g.state->SetState(nullptr, &revisedRate, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(control->store(0, 6));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink.count(), 2u);

    // Activation: the active items, before SetState returns.
    ASSERT_EQ(g.state->SetState(nullptr, &revisedRate, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    // Checked without waiting, which is what proves that the report came before SetState returned.
    ASSERT_EQ(sink.count(), 3u);
    calls = sink.calls();
    // Leaf 2 is still inactive and missing here. Leaf 0 brings the 6 stored while the group was
    // off, and leaf 1 brings its 42 again although that was reported before: activation sends
    // current values, not just changes.
    ASSERT_EQ(calls[2].items.size(), 2u);
    EXPECT_EQ(calls[2].items[0].value.lVal, 6);
    EXPECT_EQ(calls[2].items[1].value.lVal, 42);
}

// The sink makes four calls into the server from inside each of its first two callbacks: it adds a
// group, removes it, changes the rate and removes an item. Were the server to hold a lock across
// the callback that these calls need, they would never return and the waits below would time out.
TEST_F(FixtureGroups, aSinkCallingBackIntoTheServerDoesNotDeadlock)
{
    Group g = addGroup(*server.get(), L"reentrant", TRUE, 100, 1);
    Added items = addItems(g.state.raw(), {fixture::leafId(3), fixture::leafId(4)});
    IOPCServer* s = server.raw();
    IOPCGroupStateMgt* state = g.state.raw();
    auto mgt = ComPtr<IOPCItemMgt>::queryFrom(state);
    std::mutex lock;
    std::vector<HRESULT> results;
    std::atomic<int> round{0};
    DataSink& sink = newSink();
    sink.onChange = [&](const DataChangeCall&) {
        const int n = ++round;
        // There are two items to remove and n - 1 indexes their handles, so a third round would
        // run past the end.
        if (n > 2)
            return;
        std::vector<HRESULT> r;
        Group added = addGroup(*s, (L"inner" + std::to_wstring(n)).c_str(), TRUE, 100, 0);
        r.push_back(added.hr);
        // Dropped first, as otherwise the unforced removal would answer "in use" instead of S_OK.
        added.state.reset();
        r.push_back(s->RemoveGroup(added.handle, FALSE));
        // Round 1 asks for 200 ms and round 2 for 300 ms, so the rate really changes both times.
        DWORD rate = 100 * (n + 1);
        DWORD revised = 0;
        r.push_back(state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr));
        HRESULT* errors = nullptr;
        r.push_back(mgt->RemoveItems(1, &items.handles[n - 1], &errors));
        ::CoTaskMemFree(errors);
        // Taken after the last remote call, so the lock is never held while the callback waits for
        // the server.
        std::lock_guard guard(lock);
        results.insert(results.end(), r.begin(), r.end());
    };
    ASSERT_NE(advise(state, sink), 0u);
    ASSERT_TRUE(sink.waitFor(1, 10s));
    // Round 1 removed the item of leaf 3, so a change to leaf 4 is what can still bring the second
    // callback.
    ASSERT_TRUE(control->store(4, 9));
    ASSERT_TRUE(sink.waitFor(2, 10s));
    std::lock_guard guard(lock);
    // Two rounds of four calls each, all S_OK. The inner groups must be gone again, which leaves
    // the outer one alone.
    EXPECT_EQ(results, std::vector<HRESULT>(8, S_OK));
    EXPECT_EQ(groupNames(*server.get()), std::vector<std::wstring>{L"reentrant"});
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Tells `during` which sink method it runs in, so that a test can act on one kind of call and
// ignore the rest.
enum class Callback { dataChange, read, write, cancel };

// A sink that tells how many of its calls ran or began after Unadvise had returned, and runs
// `during` inside each of them.
class CallbackSink final : public fxtest::SinkUnknown {
public:
    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                           FILETIME*, HRESULT*) override
    {
        return arrive(Callback::dataChange);
    }
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                             FILETIME*, HRESULT*) override
    {
        return arrive(Callback::read);
    }
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override
    {
        return arrive(Callback::write);
    }
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD, OPCHANDLE) override { return arrive(Callback::cancel); }

    std::atomic<int> calls{0};
    // Calls now between entry and return; above 0 means that one is in flight.
    std::atomic<int> inside{0};
    // Set by the test once Unadvise has returned; from then on, arrive counts what it sees as
    // late.
    std::atomic<bool> unadvised{false};
    std::atomic<int> late{0};
    // Slow by default, so that calls overlap an Unadvise.
    std::function<void(Callback)> during = [](Callback) { std::this_thread::sleep_for(100ms); };

private:
    // Looks at the flag on both sides of `during`: a call that was running when Unadvise returned
    // adds 1 to `late`, and one that began afterwards adds 2. `inside` drops only after the second
    // look, so at 0 no call still has a count to make. The counters are atomic because calls may
    // come on several threads at once.
    HRESULT arrive(Callback call)
    {
        if (unadvised)
            ++late;
        ++inside;
        ++calls;
        during(call);
        if (unadvised)
            ++late;
        --inside;
        return S_OK;
    }
};
#pragma GCC diagnostic pop

// Returns the point itself, unlike advise, because its callers need it to Unadvise later. It is
// null if the group has no container or no such point.
ComPtr<IConnectionPoint> dataPoint(IUnknown* group)
{
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(group);
    ComPtr<IConnectionPoint> point;
    if (container)
        container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
    return point;
}

// Once Unadvise has returned, no call to the sink runs or starts: data changes from the scan
// and read completions from the request manager, each caught in the middle of a call.
TEST_F(FixtureGroups, unadviseReturnsOnlyOnceNoCallbackIsInFlight)
{
    control->setChurn(50);
    for (const char* kind : {"data change", "read completion"}) {
        SCOPED_TRACE(kind);
        const bool reads = std::string(kind) == "read completion";
        for (int round = 0; round < 3; ++round) {
            // For the read rounds the group is inactive, so no data change can arrive and the call
            // caught below has to be a read completion.
            Group g = addGroup(*server.get(), L"unadvised", reads ? FALSE : TRUE, 100, 9);
            ASSERT_EQ(g.hr, S_OK);
            Added items = addItems(g.state.raw(), {fixture::leafId(0), fixture::leafId(1), fixture::leafId(2)});
            ASSERT_EQ(items.hr, S_OK);
            auto* sink = new CallbackSink;
            ComPtr<IConnectionPoint> point = dataPoint(g.state.raw());
            ASSERT_TRUE(point);
            DWORD cookie = 0;
            ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
            if (reads) {
                auto io = ComPtr<IOPCAsyncIO2>::queryFrom(g.state.raw());
                ASSERT_TRUE(io);
                // Four requests, each with a completion that spends 100 ms in the sink, so that
                // further completions are likely to be waiting when Unadvise is called.
                for (int i = 0; i < 4; ++i) {
                    DWORD cancelId = 0;
                    HRESULT* errors = nullptr;
                    ASSERT_EQ(io->Read(3, items.handles.data(), static_cast<DWORD>(i + 1), &cancelId, &errors), S_OK);
                    ::CoTaskMemFree(errors);
                }
            }
            // Unadvise has to meet a call in progress, so it is held back until one is inside the
            // sink.
            ASSERT_TRUE(fxtest::waitFor([&] { return sink->inside > 0; }, 10s));
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(point->Unadvise(cookie), S_OK);
            // Set straight after the return: a call still running would be seen in `inside` at
            // once and in `late` when it ends.
            sink->unadvised = true;
            EXPECT_EQ(sink->inside, 0) << "a call ran on after Unadvise returned";
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            // Three periods of the 100 ms rate, enough for a call started too late to show itself.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(sink->late, 0) << round;
            point.reset();
            g.state.reset();
            // The next round adds a group of the same name, which would be refused as a duplicate
            // if this one remained.
            EXPECT_EQ(server->RemoveGroup(g.handle, TRUE), S_OK);
            // Left to the end of the process: the server may still release it.
        }
    }
    control->setChurn(0);
}

// An Unadvise from inside the sink's own callback returns at once, across processes.
TEST_F(FixtureGroups, unadviseFromInsideTheCallbackDoesNotWaitForItself)
{
    control->setChurn(50);
    for (const char* kind : {"data change", "read completion"}) {
        SCOPED_TRACE(kind);
        const bool reads = std::string(kind) == "read completion";
        Group g = addGroup(*server.get(), L"inside", reads ? FALSE : TRUE, 100, 10);
        ASSERT_EQ(g.hr, S_OK);
        Added items = addItems(g.state.raw(), {fixture::leafId(3)});
        ComPtr<IConnectionPoint> point = dataPoint(g.state.raw());
        ASSERT_TRUE(point);
        auto* sink = new CallbackSink;
        DWORD cookie = 0;
        // E_PENDING stands for "not returned yet" and is replaced by the answer of Unadvise.
        std::atomic<HRESULT> result{E_PENDING};
        std::atomic<bool> once{false};
        IConnectionPoint* raw = point.raw();
        // Set before Advise, because callbacks can begin as soon as the sink is connected. The
        // exchange lets just one call through, even if two arrive together.
        sink->during = [&, raw](Callback) {
            if (!once.exchange(true))
                result = raw->Unadvise(cookie);
        };
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
        if (reads) {
            auto io = ComPtr<IOPCAsyncIO2>::queryFrom(g.state.raw());
            DWORD cancelId = 0;
            HRESULT* errors = nullptr;
            ASSERT_EQ(io->Read(1, items.handles.data(), 1, &cancelId, &errors), S_OK);
            ::CoTaskMemFree(errors);
        }
        EXPECT_TRUE(fxtest::waitFor([&] { return result != E_PENDING; }, 10s)) << "Unadvise inside the callback hangs";
        EXPECT_EQ(result, S_OK);
        // The server answers on: the point takes a new sink.
        CallbackSink* next = new CallbackSink;
        next->during = [](Callback) {};
        DWORD again = 0;
        EXPECT_EQ(point->Advise(next, &again), S_OK);
        // With that Unadvise still pending, the loop ends without touching the point and the group
        // it is working on.
        if (result == E_PENDING)
            break;
        point.reset();
        g.state.reset();
        EXPECT_EQ(server->RemoveGroup(g.handle, TRUE), S_OK);
    }
    control->setChurn(0);
}

// A client that lets go of its last server object inside a completion callback: the release
// returns, across processes, and the server object's end waits for no call to the client.
TEST_F(FixtureGroups, releasingTheServerObjectInsideACompletionReturns)
{
    for (const Callback kind : {Callback::read, Callback::write, Callback::cancel}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // A connection of its own, so that letting go of it ends one server object while the
        // fixture's connection remains to ask whether the server still runs.
        ComPtr<IOPCServer> own = fixture::connect();
        ASSERT_TRUE(own);
        // Inactive, so the callbacks that arrive are answers to the requests made below.
        Group g = addGroup(*own.get(), L"released", FALSE, 100, 11);
        ASSERT_EQ(g.hr, S_OK);
        Added items = addItems(g.state.raw(), {fixture::leafId(5)});
        ASSERT_EQ(items.hr, S_OK);
        auto io = ComPtr<IOPCAsyncIO2>::queryFrom(g.state.raw());
        ASSERT_TRUE(io);
        ComPtr<IConnectionPoint> point = dataPoint(g.state.raw());
        ASSERT_TRUE(point);
        auto* sink = new CallbackSink;
        // Hands the one reference over to the callback, which releases it; the smart pointer no
        // longer does.
        IOPCServer* last = own.detach();
        std::atomic<bool> released{false};
        sink->during = [&, last, kind](Callback call) {
            // In the cancel round the first read's completion is held for 300 ms, to keep the
            // second read waiting long enough to be cancelled.
            if (call == Callback::read && kind == Callback::cancel)
                std::this_thread::sleep_for(300ms);
            if (call == kind && !released.exchange(true)) {
                last->Release();
                released = true;
            }
        };
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        if (kind == Callback::write) {
            VARIANT value;
            ::VariantInit(&value);
            value.vt = VT_I4;
            value.lVal = 7;
            ASSERT_EQ(io->Write(1, items.handles.data(), &value, 1, &cancelId, &errors), S_OK);
        } else {
            ASSERT_EQ(io->Read(1, items.handles.data(), 1, &cancelId, &errors), S_OK);
        }
        ::CoTaskMemFree(errors);
        // The second read, transaction 2, queues behind the first, whose completion is being held.
        // Cancel2 answers S_OK when the request is accepted; that it was cancelled is told through
        // OnCancelComplete, where this round does its release.
        if (kind == Callback::cancel) {
            ASSERT_EQ(io->Read(1, items.handles.data(), 2, &cancelId, &errors), S_OK);
            ::CoTaskMemFree(errors);
            EXPECT_EQ(io->Cancel2(cancelId), S_OK);
        }
        // `released` turns true just before Release is called, so it is `inside` falling to 0 that
        // shows the release and the callback around it have returned.
        const bool returned = fxtest::waitFor([&] { return released.load() && sink->inside == 0; }, 15s);
        EXPECT_TRUE(returned) << "the release inside the callback hangs";
        if (!returned)
            break;
        // The server answers on; the group outlives its server object, as a removed group.
        EXPECT_EQ(fxtest::stateOf(g.state.raw()).hr, E_FAIL);
        EXPECT_EQ(opcclient::getStatus(*server.get()).state, OPC_STATUS_RUNNING);
        point.reset();
        io.reset();
        g.state.reset();
    }
}

// Neither connection point lists its connections: across processes this platform's proxy for
// IEnumConnections::Next answers garbage, so EnumConnections answers E_NOTIMPL and a null
// enumerator, before and after an Advise.
TEST_F(FixtureGroups, enumConnectionsAnswersNotImplementedAcrossProcesses)
{
    Group g = addGroup(*server.get(), L"enumerated", TRUE, 100, 12);
    ASSERT_EQ(g.hr, S_OK);
    auto serverPoints = ComPtr<IConnectionPointContainer>::queryFrom(server.raw());
    ASSERT_TRUE(serverPoints);
    ComPtr<IConnectionPoint> shutdown;
    // The shutdown point belongs to the server object and the data point to the group, so both
    // kinds are covered.
    ASSERT_EQ(serverPoints->FindConnectionPoint(IID_IOPCShutdown, shutdown.put()), S_OK);
    ComPtr<IConnectionPoint> data = dataPoint(g.state.raw());
    ASSERT_TRUE(data);
    DataSink& sink = newSink();
    for (const bool advised : {false, true}) {
        SCOPED_TRACE(advised ? "advised" : "not advised");
        DWORD cookie = 0;
        if (advised) {
            ASSERT_EQ(data->Advise(&sink, &cookie), S_OK);
        }
        for (IConnectionPoint* point : {shutdown.raw(), data.raw()}) {
            // Starts as a non-null value, so finding null afterwards proves that the call wrote
            // it.
            IEnumConnections* connections = reinterpret_cast<IEnumConnections*>(1);
            EXPECT_EQ(point->EnumConnections(&connections), E_NOTIMPL);
            EXPECT_EQ(connections, nullptr);
        }
        if (advised) {
            EXPECT_EQ(data->Unadvise(cookie), S_OK);
        }
    }
}

std::wstring advisedClientExe()
{
    return fxtest::windowsPath(FX_ADVISED_CLIENT_EXE);
}

// A client process that is killed or whose sink hangs, while this one keeps its schedule.
TEST_F(FixtureGroups, aDeadOrHungClientHoldsUpNoOtherClient)
{
    for (const wchar_t* mode : {L"kill", L"hang"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(mode)));
        // Has to exist before the client starts, since the client just opens it by name. It is
        // closed in each round, so the next round begins with a new, unsignalled event.
        HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, L"FxAdvisedClient.ready");
        ASSERT_TRUE(ready);
        // The client recognises just "hang"; with "kill" it behaves normally until it is
        // terminated from here.
        HANDLE other = remote::start(L"\"" + advisedClientExe() + L"\" " + mode);
        ASSERT_TRUE(other);
        EXPECT_EQ(::WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
        ::CloseHandle(ready);
        // Killed after it has signalled, and so after its sink was advised: the server is left
        // with a connection to a process that is gone. In the other mode the process lives on, but
        // its callback never returns.
        if (std::wstring(mode) == L"kill") {
            ::TerminateProcess(other, 9);
            ::WaitForSingleObject(other, 5000);
        }

        Group g = addGroup(*server.get(), mode, TRUE, 100, 5);
        ASSERT_EQ(g.hr, S_OK);
        // Leaf 20 lies outside the ten leaves, 0 to 9, that the other client watches, so the two
        // clients' reports cannot be confused.
        addItems(g.state.raw(), {fixture::leafId(20)});
        DataSink& sink = newSink();
        ASSERT_NE(advise(g.state.raw(), sink), 0u);
        ASSERT_TRUE(sink.waitFor(1, 10s));
        // The other client's items change too: its callbacks fail or never return.
        for (int i = 1; i <= 5; ++i) {
            // Gives each of the other client's items a new value in every round; leaf 3 gets 203
            // in round 2, for example.
            for (int leaf = 0; leaf < 10; ++leaf)
                ASSERT_TRUE(control->store(leaf, 100 * i + leaf));
            const auto stored = std::chrono::steady_clock::now();
            ASSERT_TRUE(control->store(20, i));
            // The first report came before the loop and each store adds one, so round 1 waits for
            // the second call. The limit of 3 s below is far above the 100 ms rate but leaves no
            // room for waiting on the other client for long.
            ASSERT_TRUE(sink.waitFor(static_cast<std::size_t>(i + 1), 10s)) << i;
            EXPECT_LT(std::chrono::steady_clock::now() - stored, 3s) << i;
            EXPECT_EQ(sink.calls().back().items.at(0).value.lVal, i);
        }
        EXPECT_EQ(opcclient::getStatus(*server.get()).state, OPC_STATUS_RUNNING);
        ::TerminateProcess(other, 9);
        ::WaitForSingleObject(other, 5000);
        ::CloseHandle(other);
        g.state.reset();
        EXPECT_EQ(server->RemoveGroup(g.handle, TRUE), S_OK);
    }
}

} // namespace
