/*
 * Tests how a group reports data changes to the one sink advised on it: from inside SetState when
 * it is activated, and otherwise from an update scan on another thread at the group's rate. A test
 * typically fills a group with leaves, advises a recording sink, then stores values or moves a
 * clock and watches the number of calls. Waits with a limit prove that a callback comes, fixed
 * sleeps that none does. Some tests replace the process-wide clocks and must put them back for the
 * tests after them.
 */
#include "group_fixture.h"

#include "fxl/opc/address_space/clock.h"
#include "tests/support/data_sink.h"
#include "tests/support/shutdown_sink.h"

#include <olectl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fxl::ComPtr;
using fxl::os::win32::com::TaskMem;
using fxtest::DataChangeCall;
using fxtest::DataSink;

// Remembers the connections made through advise, so that TearDown can undo them while the sinks
// still exist and before the base class tears down the rest.
class CallbackTest : public GroupTest {
protected:
    void TearDown() override
    {
        for (auto& [point, cookie] : advised)
            point->Unadvise(cookie);
        advised.clear();
        GroupTest::TearDown();
    }

    void advise(IUnknown* group, IUnknown* sink)
    {
        ComPtr<IConnectionPoint> point = dataPoint(group);
        ASSERT_TRUE(point);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
        // The stored pointer is a reference of its own, so the connection point stays usable in
        // TearDown after the test has dropped its group.
        advised.emplace_back(point, cookie);
    }

    static FILETIME stampOf(const std::wstring& id)
    {
        return Space::getInstance().getLeaf(id)->getTimeStamp();
    }

    // Sinks outlive the test body, so that the tear-down can unadvise them.
    DataSink& newSink() { return sinks.emplace_back(); }

    // A deque, because adding at its end leaves the references handed out by newSink valid; a
    // vector would move its elements.
    std::deque<DataSink> sinks;
    std::vector<std::pair<ComPtr<IConnectionPoint>, DWORD>> advised;
};

// Polls every 10 ms until the condition holds or the limit has passed. The condition is tried
// before the time is looked at, so it gets at least one try. The limit runs on the standard steady
// clock, which the fake clocks of this test program do not touch.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool sameTime(const FILETIME& a, const FILETIME& b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST_F(CallbackTest, theDataPointTakesOneSinkThatAnswersTheInterface)
{
    Added a = addGroup(L"point");
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(a.group.raw());
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.put()), CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(point);
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.put()), S_OK);

    fxtest::ShutdownSink wrong;
    // Preset to 5, so that the 0 after the refusal must come from the call.
    DWORD cookie = 5;
    EXPECT_EQ(point->Advise(&wrong, &cookie), E_NOINTERFACE);
    EXPECT_EQ(cookie, 0u);

    DataSink& first = newSink();
    DataSink& second = newSink();
    ASSERT_EQ(point->Advise(&first, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    DWORD other = 5;
    EXPECT_EQ(point->Advise(&second, &other), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(point->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    // One reference is the sink's own, the other the connection point's; the wrong cookie just
    // before has not disconnected it.
    EXPECT_EQ(first.refs, 2u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(first.refs, 1u);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    // Two slots for the single point the group has, so the enumerator answers S_FALSE with one
    // fetched. The raw pointer it hands out carries a reference that has to be released by hand.
    IConnectionPoint* listed[2]{};
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], point.raw());
    listed[0]->Release();

    // The group's last release lets go of an advised sink.
    ASSERT_EQ(point->Advise(&second, &other), S_OK);
    EXPECT_EQ(second.refs, 2u);
    // Every pointer that leads to the group goes before RemoveGroup; with one left, the removal
    // could not end the group, nor let go of the sink.
    points.reset();
    container.reset();
    point.reset();
    a.group.reset();
    EXPECT_EQ(server->RemoveGroup(a.handle, FALSE), S_OK);
    EXPECT_EQ(second.refs, 1u);
}

// Two clients advise at once: both find the point free, and only one may have it.
TEST_F(CallbackTest, twoAdvisesAtOnceGiveOnePointAndKeepTheFirstSink)
{
    Added a = addGroup(L"race");
    ComPtr<IConnectionPoint> point = dataPoint(a.group.raw());
    ASSERT_TRUE(point);
    // Each call waits in the sink's QueryInterface, after the point's first check, for the other.
    // (Not std::latch: its waits are not to be trusted with this runtime.)
    std::atomic<int> arrived{0};
    DataSink& first = newSink();
    DataSink& second = newSink();
    for (DataSink* sink : {&first, &second})
        sink->beforeQuery = [&] {
            ++arrived;
            // Whoever comes first waits for the other, so both are past the first check before
            // either goes on. The limit of 10 s keeps a failure from hanging the test.
            EXPECT_TRUE(eventually([&] { return arrived.load() >= 2; }, 10s));
        };
    HRESULT results[2] = {E_FAIL, E_FAIL};
    DWORD cookies[2] = {0, 0};
    {
        // Leaving this block joins both threads, so results and cookies are complete before they
        // are read.
        std::jthread one([&] { results[0] = point->Advise(&first, &cookies[0]); });
        std::jthread two([&] { results[1] = point->Advise(&second, &cookies[1]); });
    }
    ASSERT_EQ(std::count(std::begin(results), std::end(results), S_OK), 1);
    ASSERT_EQ(std::count(std::begin(results), std::end(results), CONNECT_E_ADVISELIMIT), 1);
    // Either thread may win, so the checks below go by the index of the winner instead of
    // expecting the first.
    const int won = results[0] == S_OK ? 0 : 1;
    DataSink& kept = won == 0 ? first : second;
    DataSink& refused = won == 0 ? second : first;
    // The sink that got the point is the one held; the other is let go.
    EXPECT_EQ(kept.refs, 2u);
    EXPECT_EQ(refused.refs, 1u);
    EXPECT_EQ(cookies[1 - won], 0u);
    EXPECT_EQ(point->Unadvise(cookies[won]), S_OK);
    EXPECT_EQ(kept.refs, 1u);
}

TEST_F(CallbackTest, activationSendsTheActiveItemsBeforeSetStateReturns)
{
    const std::wstring x = leaf(L"x", 10), y = leaf(L"y", 20), z = leaf(L"z", 30);
    // Created inactive, so that no scan can report anything before the SetState call under test.
    Added a = addGroup(L"activation", FALSE, 100, 55);
    auto handles = addItems(a.group.raw(), {x, y, z});
    auto items = ComPtr<IOPCItemMgt>::queryFrom(a.group.raw());
    HRESULT* errors = nullptr;
    // Switching off the middle item leaves a gap: the client handles expected below are 100 and
    // 102, without 101.
    ASSERT_EQ(items->SetActiveState(1, &handles[1], FALSE, &errors), S_OK);
    ::CoTaskMemFree(errors);
    DataSink& sink = newSink();
    advise(a.group.raw(), &sink);

    BOOL on = TRUE;
    ASSERT_EQ(a.group->SetState(nullptr, nullptr, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(sink.count(), 1u);
    const DataChangeCall call = sink.calls().front();
    // The count was read without waiting and the thread is the caller's own, which together show
    // that the callback ran inside SetState and not from a scan.
    EXPECT_EQ(call.threadId, ::GetCurrentThreadId());
    // A transaction id of 0 marks a subscription callback; nobody asked for this one by a refresh.
    EXPECT_EQ(call.transactionId, 0u);
    EXPECT_EQ(call.group, 55u);
    EXPECT_EQ(call.masterQuality, S_OK);
    EXPECT_EQ(call.masterError, S_OK);
    ASSERT_EQ(call.items.size(), 2u);
    EXPECT_EQ(call.items[0].clientHandle, 100u);
    EXPECT_EQ(call.items[0].value.lVal, 10);
    EXPECT_EQ(call.items[1].clientHandle, 102u);
    EXPECT_EQ(call.items[1].value.lVal, 30);
    for (const auto& item : call.items) {
        EXPECT_EQ(item.quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(item.error, S_OK);
        EXPECT_EQ(item.value.vt, VT_I4);
    }
    EXPECT_TRUE(sameTime(call.items[1].timeStamp, stampOf(z)));

    // Active again: nothing; and the scan has nothing new to report.
    ASSERT_EQ(a.group->SetState(nullptr, nullptr, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    // Four periods of 100 ms, time enough for a scan to send the same values a second time if it
    // were going to.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sink.count(), 1u);
}

TEST_F(CallbackTest, aLeafStoreIsReportedOnceAndInactiveItemsOrGroupsNever)
{
    const std::wstring x = leaf(L"x", 1), y = leaf(L"y", 2);
    Added a = addGroup(L"scan", TRUE, 100, 8);
    auto handles = addItems(a.group.raw(), {x, y});
    auto items = ComPtr<IOPCItemMgt>::queryFrom(a.group.raw());
    HRESULT* errors = nullptr;
    ASSERT_EQ(items->SetActiveState(1, &handles[1], FALSE, &errors), S_OK);
    ::CoTaskMemFree(errors);
    DataSink& sink = newSink();
    advise(a.group.raw(), &sink);

    // The first scan reports the active item it has never read.
    ASSERT_TRUE(sink.waitFor(1, 5s));
    // Three more periods without a store must not add a call.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.calls()[0].items.size(), 1u);
    EXPECT_EQ(sink.calls()[0].items[0].value.lVal, 1);

    // Two stores between scans are one report; the inactive item is never reported.
    store(x, 3);
    store(x, 4);
    store(y, 5);
    ASSERT_TRUE(sink.waitFor(2, 5s));
    std::this_thread::sleep_for(300ms);
    auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].items.size(), 1u);
    EXPECT_EQ(calls[1].group, 8u);
    EXPECT_EQ(calls[1].items[0].clientHandle, 100u);
    EXPECT_EQ(calls[1].items[0].value.lVal, 4);
    EXPECT_TRUE(sameTime(calls[1].items[0].timeStamp, stampOf(x)));

    // The same value with a new time stamp is reported again.
    ::Sleep(2);
    // The value is the same as before, so only its new time stamp can cause a report; the pause
    // gives the clock time to move on.
    store(x, 4);
    ASSERT_TRUE(sink.waitFor(3, 5s));
    EXPECT_EQ(sink.calls()[2].items[0].value.lVal, 4);

    // An inactive group reports nothing.
    BOOL off = FALSE;
    ASSERT_EQ(a.group->SetState(nullptr, nullptr, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
    store(x, 6);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sink.count(), 3u);
}

TEST_F(CallbackTest, aDeviceReadDoesNotTakeAChangeFromTheSubscription)
{
    const std::wstring x = leaf(L"x", 1);
    // The long period of 1000 ms leaves room for a store and a device read between two scans.
    Added a = addGroup(L"read", TRUE, 1000, 8);
    auto handles = addItems(a.group.raw(), {x});
    DataSink& sink = newSink();
    advise(a.group.raw(), &sink);
    ASSERT_TRUE(sink.waitFor(1, 5s));

    // Between two scans the value changes and a client reads it from the device.
    store(x, 7);
    auto io = ComPtr<IOPCSyncIO>::queryFrom(a.group.raw());
    ASSERT_TRUE(io);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(OPC_DS_DEVICE, 1, handles.data(), &states, &errors), S_OK);
    EXPECT_EQ(states[0].vDataValue.lVal, 7);
    ::VariantClear(&states[0].vDataValue);
    ::CoTaskMemFree(states);
    ::CoTaskMemFree(errors);

    // The subscription still sends the change, once.
    ASSERT_TRUE(sink.waitFor(2, 5s)) << "the device read swallowed the data change";
    EXPECT_EQ(sink.calls()[1].items[0].value.lVal, 7);
    // One and a half periods, so that at least one more scan goes by and a second report of the 7
    // would be seen.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(sink.count(), 2u);
}

TEST_F(CallbackTest, theUpdateRateSpacesTheCallbacksOfAGroup)
{
    const std::wstring x = leaf(L"x", 0);
    Added a = addGroup(L"spaced", TRUE, 700, 1);
    addItems(a.group.raw(), {x});
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::mutex arrivalsLock;
    DataSink& sink = newSink();
    // Runs on the scan's thread while the test thread goes on storing, hence the lock around the
    // list.
    sink.onChange = [&](const DataChangeCall&) {
        std::lock_guard lock(arrivalsLock);
        arrivals.push_back(std::chrono::steady_clock::now());
    };
    advise(a.group.raw(), &sink);
    // 25 stores 100 ms apart take about 2.5 s. At a period of 700 ms that makes roughly four
    // reports, at 0, 0.7, 1.4 and 2.1 s after the first, far fewer than the stores.
    for (int i = 1; i <= 25; ++i) {
        store(x, i);
        std::this_thread::sleep_for(100ms);
    }
    // The sink is still advised and may be called during the checks, so reading takes the lock as
    // well.
    std::lock_guard lock(arrivalsLock);
    ASSERT_GE(arrivals.size(), 2u);
    EXPECT_LE(arrivals.size(), 5u);
    // 650 ms instead of 700 allows for some jitter in the scan and in taking the time.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 650ms) << i;
}

// The present time in ticks of 100 ns, read by both fake clocks. It is atomic because the scan
// reads it on its own thread while a test moves it.
std::atomic<std::uint64_t> fakeNow{0};

FILETIME fakeClock() noexcept
{
    return fxl::opc::address_space::fromTicks(fakeNow.load());
}

// The schedule's clock, moved with the fake wall clock.
std::uint64_t fakeSteadyClock() noexcept
{
    return fakeNow.load();
}

// Both clocks stand still while a test runs, but for its own steps.
struct FakeClocks {
    // Each setter returns the clock it replaces. The destructor puts these back, also when a
    // failed ASSERT leaves the test early.
    FakeClocks()
        : wall(fxl::opc::address_space::setClock(&fakeClock)),
          steady(fxl::opc::address_space::setSteadyClock(&fakeSteadyClock))
    {
    }
    ~FakeClocks()
    {
        fxl::opc::address_space::setClock(wall);
        fxl::opc::address_space::setSteadyClock(steady);
    }
    fxl::opc::address_space::Clock wall;
    fxl::opc::address_space::SteadyClock steady;
};

TEST_F(CallbackTest, keepAliveCallbacksArriveWhenNothingChanges)
{
    constexpr std::uint64_t second = 10000000;
    // Set before the fake clocks are installed, so that they never show the initial 0 and then
    // jump to the present.
    fakeNow = fxl::opc::address_space::toTicks(fxl::opc::address_space::now());
    FakeClocks clocks;
    const std::wstring x = leaf(L"x", 1);
    Added a = addGroup(L"alive", TRUE, 100, 3);
    DWORD revised = 0;
    // 100000 ms, that is 100 s without a callback before an empty one is sent.
    ASSERT_EQ(a.group->SetKeepAlive(100000, &revised), S_OK);
    addItems(a.group.raw(), {x});
    DataSink& sink = newSink();
    advise(a.group.raw(), &sink);
    // Time stands still but for these steps: the group is due once its rate has passed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.count(), 0u);
    // One second is ten periods of 100 ms, so the first scan is now due and reports the item it
    // has never read.
    fakeNow += second;
    ASSERT_TRUE(sink.waitFor(1, 5s));
    EXPECT_EQ(sink.calls()[0].items.size(), 1u);

    // Nothing for 99 s, then a call without items; a change postpones the next one.
    fakeNow += 99 * second;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), 1u);
    // 99 s and 1 s make the full 100 s since the last callback.
    fakeNow += 1 * second;
    ASSERT_TRUE(sink.waitFor(2, 5s));
    DataChangeCall alive = sink.calls()[1];
    EXPECT_EQ(alive.transactionId, 0u);
    EXPECT_EQ(alive.group, 3u);
    EXPECT_TRUE(alive.items.empty());

    fakeNow += 50 * second;
    store(x, 2);
    ASSERT_TRUE(sink.waitFor(3, 5s));
    EXPECT_EQ(sink.calls()[2].items.size(), 1u);
    // 60 s after the change is 110 s after the empty call, yet nothing comes, because the change
    // restarted the count. The 40 s added below complete 100 s since the change.
    fakeNow += 60 * second;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), 3u);
    fakeNow += 40 * second;
    ASSERT_TRUE(sink.waitFor(4, 5s));
    EXPECT_TRUE(sink.calls()[3].items.empty());
}

// A group is scanned once per update period on a schedule of its own: a change made just after
// a scan that found nothing waits for the next due time, and a late scan does not push the
// schedule back. A group a whole period behind starts again from the scan.
TEST_F(CallbackTest, aGroupIsScannedOncePerPeriodOnItsSchedule)
{
    // 10000 ticks of 100 ns are one millisecond.
    constexpr std::uint64_t ms = 10000;
    const std::uint64_t start = fxl::opc::address_space::toTicks(fxl::opc::address_space::now());
    fakeNow = start;
    FakeClocks clocks;
    const std::wstring x = leaf(L"x", 1);
    Added a = addGroup(L"scheduled", TRUE, 1000, 5);
    addItems(a.group.raw(), {x});
    DataSink& sink = newSink();
    advise(a.group.raw(), &sink);
    // The first scan falls exactly one period after the start, which puts the following due times
    // at 2000, 3000 and 4000 ms.
    fakeNow = start + 1000 * ms;
    ASSERT_TRUE(sink.waitFor(1, 5s));

    struct Step {
        const char* what;
        std::uint64_t at;    // ms after the start
        bool change;         // a store right before the clock moves there
        std::size_t reports; // what the sink has got a few ticks later
    };
    // The scan at 4030 is 30 ms late but the next due time stays 5000, so the change at 5010 is
    // reported; a schedule pushed back to 5030 would have held it. At 7500 the due time of 6000 is
    // more than a period old, so the schedule restarts: 7500 + 1000 = 8500, which is why 8400 is
    // too early.
    const Step steps[] = {
        {"a scan that finds nothing", 2000, false, 1},
        {"a change after it waits", 2300, true, 1},
        {"for the next due time", 3000, false, 2},
        {"a scan 30 ms late", 4030, false, 2},
        {"keeps the schedule", 5010, true, 3},
        {"two periods behind", 7500, false, 3},
        {"starts again from the scan: not yet", 8400, true, 3},
        {"but one period after it", 8500, false, 4},
    };
    for (const Step& step : steps) {
        // Stored while the clock still stands at the previous step, where the group is not due.
        // Only the move below can bring the report, and the step's time serves as a value not used
        // before.
        if (step.change)
            store(x, static_cast<LONG>(step.at));
        fakeNow = start + step.at * ms;
        // Waits only where a new report is expected; the sleep after it gives one too many the
        // time to show up.
        if (sink.count() < step.reports) {
            ASSERT_TRUE(sink.waitFor(step.reports, 5s)) << step.what;
        }
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(sink.count(), step.reports) << step.what;
    }
}

// Ticks taken off the real system time; 0 leaves it as it is. Atomic, since the clock may be read
// on another thread.
std::atomic<std::uint64_t> wallShift{0};

FILETIME shiftedClock() noexcept
{
    FILETIME t;
    ::GetSystemTimeAsFileTime(&t);
    return fxl::opc::address_space::fromTicks(fxl::opc::address_space::toTicks(t) - wallShift.load());
}

// The system time set back (or forward) moves the time stamps, not the schedule: changes go on
// arriving at the group's rate.
TEST_F(CallbackTest, settingTheClockBackOrForwardKeepsChangesComing)
{
    // 600000000 ticks of 100 ns are 60 s.
    constexpr std::uint64_t minute = 600000000;
    const std::wstring x = leaf(L"x", 1);
    Added a = addGroup(L"clock", TRUE, 200, 4);
    addItems(a.group.raw(), {x});
    DataSink& sink = newSink();
    wallShift = 0;
    // Puts the earlier clock back however the test ends, a failed ASSERT included. The initialiser
    // below installs the shifted clock and keeps the one it replaced in the same step.
    struct Restore {
        fxl::opc::address_space::Clock previous;
        ~Restore() { fxl::opc::address_space::setClock(previous); }
    } restore{fxl::opc::address_space::setClock(&shiftedClock)};
    advise(a.group.raw(), &sink);
    ASSERT_TRUE(sink.waitFor(1, 5s));
    struct Step {
        const char* name;
        std::uint64_t shift;
    };
    // A shift is measured from the real time and not from the step before: 10 and then 20 minutes
    // set the clock back twice, and 0 brings it forward by 20 at once.
    for (const Step step : {Step{"back 10 minutes", 10 * minute}, Step{"back 10 minutes more", 20 * minute},
                            Step{"forward again", 0}}) {
        wallShift = step.shift;
        const std::size_t before = sink.count();
        const auto start = std::chrono::steady_clock::now();
        // Adding 10 to the number of calls so far gives a new value in each round: 11, 12 and 13
        // after one, two and three calls. That number is also the index of the call this store
        // should cause.
        store(x, static_cast<LONG>(before + 10));
        ASSERT_TRUE(sink.waitFor(before + 1, 5s)) << step.name;
        // One period of 200 ms, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << step.name;
        EXPECT_EQ(sink.calls()[before].items.size(), 1u) << step.name;
    }
}

TEST_F(CallbackTest, aSinkThatCallsBackIntoTheServerDoesNotDeadlock)
{
    const std::wstring x = leaf(L"x", 1), y = leaf(L"y", 2);
    Added a = addGroup(L"reentrant", FALSE, 100, 1);
    Added victim = addGroup(L"victim");
    auto handles = addItems(a.group.raw(), {x, y});
    auto items = ComPtr<IOPCItemMgt>::queryFrom(a.group.raw());
    // The handle is kept and the pointer dropped, because removal in the callback is to answer
    // S_OK, which a reference still held by the test would prevent.
    const OPCHANDLE victimHandle = victim.handle;
    victim.group.reset();

    std::atomic<int> round{0};
    std::vector<HRESULT> results;
    std::mutex resultsLock;
    DataSink& sink = newSink();
    sink.onChange = [&](const DataChangeCall&) {
        // The first round removes the waiting victim, the second the group it has itself just
        // added. The rate becomes 300 ms and then 400 ms.
        const int n = ++round;
        std::vector<HRESULT> r;
        Added added = addGroup((L"added" + std::to_wstring(n)).c_str());
        r.push_back(added.hr);
        added.group.reset();
        r.push_back(server->RemoveGroup(n == 1 ? victimHandle : added.handle, FALSE));
        DWORD rate = 200 + 100 * n;
        r.push_back(a.group->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        HRESULT* errors = nullptr;
        // Round 1 takes out x and round 2 takes out y. There are handles for two rounds only, and
        // with no item left there is no data change to start a third.
        r.push_back(items->RemoveItems(1, &handles[n - 1], &errors));
        ::CoTaskMemFree(errors);
        // Taken only after the calls into the server are done, so that the lock is not held across
        // them.
        std::lock_guard lock(resultsLock);
        results.insert(results.end(), r.begin(), r.end());
    };
    advise(a.group.raw(), &sink);

    // From the activation, on this thread, then from the update scan.
    BOOL on = TRUE;
    ASSERT_EQ(a.group->SetState(nullptr, nullptr, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(sink.count(), 1u);
    store(y, 3);
    ASSERT_TRUE(sink.waitFor(2, 5s));
    std::lock_guard lock(resultsLock);
    // Four results from each of two rounds.
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK}));
    // The first round removed x from the group, so the second callback carries y alone.
    EXPECT_EQ(sink.calls()[1].items.size(), 1u);
}

TEST_F(CallbackTest, aBlockedSinkHoldsUpOnlyItsOwnGroup)
{
    const std::wstring slowLeaf = leaf(L"slow", 1), fastLeaf = leaf(L"fast", 1);
    Added slow = addGroup(L"slow", TRUE, 100, 1);
    Added fast = addGroup(L"fast", TRUE, 100, 2);
    addItems(slow.group.raw(), {slowLeaf});
    addItems(fast.group.raw(), {fastLeaf});

    std::mutex gate;
    // Locked before the slow sink is advised, so that its very first callback stops at the gate
    // until the test opens it.
    std::unique_lock closed(gate);
    DataSink& slowSink = newSink();
    DataSink& fastSink = newSink();
    slowSink.onChange = [&](const DataChangeCall&) { std::lock_guard wait(gate); };
    advise(slow.group.raw(), &slowSink);
    advise(fast.group.raw(), &fastSink);
    ASSERT_TRUE(fastSink.waitFor(1, 5s));

    // The slow group's first callback blocks; the fast group keeps reporting every change.
    for (int i = 2; i <= 4; ++i) {
        store(fastLeaf, i);
        store(slowLeaf, i);
        // The first scan reports the value 1 as call 1, so the value i arrives as call i.
        ASSERT_TRUE(fastSink.waitFor(static_cast<std::size_t>(i), 5s)) << i;
        EXPECT_EQ(fastSink.calls().back().items[0].value.lVal, i);
    }
    // The callback held at the gate has not been recorded yet, although the slow leaf has been
    // stored to three times.
    EXPECT_EQ(slowSink.count(), 0u);

    // Released, the slow group reports what changed meanwhile, once.
    closed.unlock();
    // The first call is the one that was held up. The second covers the stores of 2, 3 and 4 made
    // meanwhile and carries only the latest, 4.
    ASSERT_TRUE(slowSink.waitFor(2, 5s));
    std::this_thread::sleep_for(300ms);
    const auto calls = slowSink.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].items[0].value.lVal, 4);
}

TEST_F(CallbackTest, aGroupRemovedDuringItsCallbackIsFreedAfterIt)
{
    const std::wstring x = leaf(L"x", 1);
    Added a = addGroup(L"doomed", TRUE, 100, 1);
    addItems(a.group.raw(), {x});
    std::atomic<bool> inside{false};
    std::mutex gate;
    std::unique_lock closed(gate);
    DataSink& sink = newSink();
    sink.onChange = [&](const DataChangeCall&) {
        inside = true;
        std::lock_guard wait(gate);
    };
    advise(a.group.raw(), &sink);
    // Drops the fixture's pointer to the connection point without unadvising. Nothing of the
    // test's then keeps the group alive, and the sink has to be let go by the group itself.
    advised.clear();
    ASSERT_TRUE(eventually([&] { return inside.load(); }));

    a.group.reset();
    // The callback under way still uses the group, so the removal succeeds with the in-use code
    // and the object lives on until the gate opens.
    EXPECT_EQ(server->RemoveGroup(a.handle, FALSE), OPC_S_INUSE);
    EXPECT_EQ(fxl::opc::Group::liveObjects(), 1);
    closed.unlock();
    ASSERT_TRUE(eventually([&] { return fxl::opc::Group::liveObjects() == 0; }));
    // Only the sink's own reference is left: the end of the group has released the one taken by
    // Advise.
    EXPECT_EQ(sink.refs, 1u);
}

} // namespace
