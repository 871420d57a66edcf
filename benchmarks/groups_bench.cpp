// Group callbacks across processes, against the fixture server (tests/support/fixture_control.h):
//  - latency from a leaf store to the client's OnDataChange at update rate 100 ms, p50 and p99
//    over 1,000 changes, each made at a random moment after the previous report;
//  - the server's CPU and memory with 100 client connections x 10 groups x 1,000 items at 1 s,
//    10% of the leaves changing per second, over a bounded run.
// One line per figure.

#include "tests/support/fixture_client.h"
#include "tests/support/group_items.h"

#include "fxl/com_ptr.h"
#include "idl/opcda.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fixture = fxtest::fixture;

// Per group (its client handle), the longest spacing of two callbacks since the window opened.
class Spacing {
public:
    // The load run numbers its groups 0 to 999 (100 connections x 10 groups), which just fits;
    // raising either count there means raising this too, since arrived() drops higher handles and
    // close() stops here.
    static constexpr int slots = 1000;

    // Takes no lock, so callbacks on several threads do not hold each other up. The exchange hands
    // each of two overlapping callbacks of one group a different predecessor.
    void arrived(OPCHANDLE group) noexcept
    {
        if (group >= slots || !open_.load(std::memory_order_relaxed))
            return;
        const std::int64_t now = nowMicros();
        const std::int64_t last = last_[group].exchange(now, std::memory_order_relaxed);
        // Zero means no callback yet in this window: the first arrival only leaves its time
        // behind.
        if (last != 0) {
            std::int64_t gap = now - last, seen = widest_[group].load(std::memory_order_relaxed);
            // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop
            // ends as soon as another thread has stored a gap at least as wide.
            while (gap > seen && !widest_[group].compare_exchange_weak(seen, gap, std::memory_order_relaxed)) {
            }
        }
    }
    // Clears the slots and takes the start time before open_ lets arrivals in. Call it from the
    // thread that calls close(), because opened_ is a plain integer that the two share.
    void open() noexcept
    {
        for (int i = 0; i < slots; ++i) {
            last_[i] = 0;
            widest_[i] = 0;
        }
        opened_ = nowMicros();
        open_ = true;
    }
    // The longest spacing of each of `groups` in ms, counting the time up to now for a group
    // that has been silent since its last callback (or since the window opened).
    std::vector<double> close(int groups) noexcept
    {
        // A callback already past the check in arrived() may still store its time after this.
        open_ = false;
        const std::int64_t now = nowMicros();
        std::vector<double> out;
        for (int i = 0; i < groups && i < slots; ++i) {
            const std::int64_t last = last_[i] ? last_[i].load() : opened_;
            // With callbacks 1.0 s and 2.0 s after opening and the close at 4.5 s, the widest gap
            // is 1.0 s but the silence is 2.5 s, so the group reports 2500. If a late callback
            // makes now - last negative, the maximum still keeps the result at zero or more.
            out.push_back(static_cast<double>(std::max<std::int64_t>(widest_[i], now - last)) / 1000.0);
        }
        return out;
    }

private:
    static std::int64_t nowMicros() noexcept
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    }
    std::atomic<bool> open_{false};
    std::int64_t opened_ = 0;
    // Steady-clock microseconds of each group's last callback, 0 for none in this window.
    std::atomic<std::int64_t> last_[slots]{};
    std::atomic<std::int64_t> widest_[slots]{};
};

Spacing spacing;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Lives to the end of the process and counts calls and items; a latency sink also keeps the
// delay of the last single value it was sent (the load run touches nothing but atomics).
class Sink final : public IOPCDataCallback {
public:
    explicit Sink(bool timed = false) : timed_(timed) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        // The out pointer is cleared before the interface is checked, so a refused query leaves
        // null behind. The success path adds no reference, as the counts below are fixed.
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IOPCDataCallback)
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCDataCallback*>(this);
        return S_OK;
    }
    // The counts are constants and Release deletes nothing, so a sink must outlive the connections
    // that hold it; both runs keep theirs in function statics.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD dwCount, OPCHANDLE*,
                                           VARIANT* pvValues, WORD*, FILETIME* pftTimeStamps, HRESULT*) override
    {
        // Read before anything else, so that neither the counters nor a wait for the mutex adds to
        // the measured delay.
        FILETIME now{};
        ::GetSystemTimePreciseAsFileTime(&now);
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!timed_)
            spacing.arrived(hGroup);
        items.fetch_add(dwCount, std::memory_order_relaxed);
        // Each latency group holds one leaf, so its report has one value; the count is tested
        // before the arrays are read.
        if (timed_ && dwCount == 1 && pvValues[0].vt == VT_I4) {
            const auto ticks = [](const FILETIME& t) {
                return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
            };
            std::lock_guard lock(mutex);
            lastValue = pvValues[0].lVal;
            // FILETIME counts 100 ns units, 10,000 to the millisecond: a difference of 1,234,000
            // gives 123.4 ms. The cast to signed turns a timestamp slightly ahead of this clock
            // into a small negative delay instead of a huge one.
            lastDelayMs = static_cast<double>(static_cast<std::int64_t>(ticks(now) - ticks(pftTimeStamps[0]))) / 1e4;
            arrived.notify_all();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                             FILETIME*, HRESULT*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    // Running totals that are not reset; the load run subtracts the values it read at the start of
    // its window.
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> items{0};
    // Guards lastValue and lastDelayMs, which a waiter must read together to get the delay that
    // belongs to the value.
    std::mutex mutex;
    std::condition_variable arrived;
    // The latency run stores values from 1001 up, so -1 cannot satisfy its wait before a report
    // has come.
    LONG lastValue = -1;
    double lastDelayMs = 0;

private:
    const bool timed_;
};
#pragma GCC diagnostic pop

// An empty `items` is how addGroup() tells its callers that it failed.
struct Group {
    fxl::ComPtr<IOPCItemMgt> items;
    OPCHANDLE handle = 0;
};

// Where the set-up's time goes, summed over its calls.
struct SetupSteps {
    Clock::duration connect{}, addGroup{}, addItems{}, advise{};

    // Adds the time of a failed call too. `fn` has to return a value, which is passed on to the
    // caller.
    template <class Fn>
    static auto timed(Clock::duration& into, Fn&& fn)
    {
        const auto start = Clock::now();
        auto result = fn();
        into += Clock::now() - start;
        return result;
    }
    void print() const
    {
        const auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        std::printf("load set-up steps: connect %.1f s, AddGroup %.1f s, AddItems %.1f s, Advise %.1f s\n",
                    s(connect), s(addGroup), s(addItems), s(advise));
    }
};

// Creates an active group, fills it with leafCount consecutive leaves and then attaches the sink.
// The Advise cookie is not kept, so nothing here can detach the sink again: it must outlive the
// group. On failure it prints the step with its code and returns an empty Group.
Group addGroup(IOPCServer& server, const std::wstring& name, DWORD rate, int firstLeaf, int leafCount, Sink& sink,
               OPCHANDLE clientHandle = 1, SetupSteps* steps = nullptr)
{
    // Takes the times when the caller wants none, so the timed calls below need no null check.
    SetupSteps ignored;
    SetupSteps& step = steps ? *steps : ignored;
    Group g;
    DWORD revised = 0;
    const auto fail = [](const char* what, HRESULT hr) {
        std::printf("%s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
        std::fflush(stdout);
        return Group{};
    };
    HRESULT hr = SetupSteps::timed(step.addGroup, [&] {
        return server.AddGroup(name.c_str(), TRUE, rate, clientHandle, nullptr, nullptr, 0, &g.handle, &revised,
                               IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(g.items.put()));
    });
    if (FAILED(hr))
        return fail("AddGroup", hr);
    std::vector<std::wstring> ids;
    for (int i = 0; i < leafCount; ++i)
        ids.push_back(fixture::leafId(firstLeaf + i));
    hr = SetupSteps::timed(step.addItems, [&] { return fxtest::addItems(g.items.raw(), ids, 0).hr; });
    if (FAILED(hr))
        return fail("AddItems", hr);
    fxl::ComPtr<IConnectionPoint> point;
    const bool advised = SetupSteps::timed(step.advise, [&] {
        auto container = fxl::ComPtr<IConnectionPointContainer>::queryFrom(g.items.raw());
        DWORD cookie = 0;
        // The chain stops at the first call that fails, and `hr`, captured by reference, carries
        // the code of FindConnectionPoint or Advise out to the message below.
        return container && SUCCEEDED(hr = container->FindConnectionPoint(IID_IOPCDataCallback, point.put())) &&
               SUCCEEDED(hr = point->Advise(static_cast<IUnknown*>(&sink), &cookie));
    });
    if (!advised)
        return fail("Advise", hr);
    return g;
}

// Picks the value at the rounded rank of a sorted copy. For 1,000 values and p = 0.99, 0.99 x 999
// + 0.5 = 989.51 selects index 989; p = 1.0 selects the maximum. `values` must not be empty, or
// size() - 1 wraps around.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

// Runs four groups side by side, each with its own leaf, sink and thread, 250 changes apiece. Lost
// changes are counted and printed but do not make it return false; having no sample at all does.
bool latency(fixture::Control& control)
{
    constexpr int groups = 4, changesPerGroup = 250;
    auto server = fixture::connect();
    if (!server) {
        std::printf("latency: no connection\n");
        return false;
    }
    // A Sink can be neither copied nor moved, so each element is built in place from its
    // initializer.
    static Sink sinks[groups] = {Sink(true), Sink(true), Sink(true), Sink(true)};
    std::vector<Group> held;
    for (int g = 0; g < groups; ++g) {
        held.push_back(addGroup(*server.get(), L"latency" + std::to_wstring(g), 100, 900 + g, 1, sinks[g]));
        if (!held.back().items)
            return false;
    }
    // The four threads share one Control, so their stores go through it one at a time.
    std::mutex controlLock;
    // Each thread appends only to its own vector, so these need no lock until the threads are
    // joined.
    std::vector<double> delays[groups];
    std::atomic<int> lost{0};
    std::vector<std::jthread> loops;
    for (int g = 0; g < groups; ++g)
        loops.emplace_back([&, g] {
            std::mt19937 random(static_cast<unsigned>(g + 1));
            // Pauses of 0 to 199 ms span two update periods, which spreads the stores over the
            // server's update cycle instead of locking them to the previous report.
            std::uniform_int_distribution<int> pause(0, 199);
            Sink& sink = sinks[g];
            for (int i = 1; i <= changesPerGroup; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                {
                    std::lock_guard lock(controlLock);
                    // Each value occurs once in the run: group 2's seventh change is 3007, and
                    // group 0 uses 1001 to 1250. A late report of an earlier change therefore
                    // cannot pass for this one.
                    control.store(900 + g, 1000 * (g + 1) + i);
                }
                std::unique_lock lock(sink.mutex);
                // The callback may come before this thread waits; the predicate looks at the
                // stored value first, so that report is not missed. After 3 s, 30 update periods,
                // the change counts as lost and gives no sample.
                if (sink.arrived.wait_for(lock, 3s, [&] { return sink.lastValue == 1000 * (g + 1) + i; }))
                    delays[g].push_back(sink.lastDelayMs);
                else
                    ++lost;
            }
        });
    // Destroying the jthreads joins them, which must happen before their vectors are read.
    loops.clear();
    std::vector<double> all;
    for (const auto& d : delays)
        all.insert(all.end(), d.begin(), d.end());
    if (all.empty())
        return false;
    std::printf("store to OnDataChange at 100 ms, %zu changes: p50 %.1f ms, p99 %.1f ms, max %.1f ms, lost %d\n",
                all.size(), percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0), lost.load());
    std::fflush(stdout);
    return true;
}

// Builds up all connections, lets them settle, then samples the server over one window and prints
// the differences. It gives up at the first connection or group that fails.
bool load(fixture::Control& control)
{
    constexpr int connections = 100, groupsPerConnection = 10, items = 1000;
    constexpr DWORD rateMs = 1000;
    constexpr auto setupLimit = 180s, run = 40s, warmUp = 10s;
    const auto setupStart = Clock::now();
    // One sink serves all 1,000 groups, which are told apart by their client handles alone.
    static Sink sink;
    SetupSteps steps;
    std::vector<fxl::ComPtr<IOPCServer>> servers;
    std::vector<Group> groups;
    for (int c = 0; c < connections; ++c) {
        servers.push_back(SetupSteps::timed(steps.connect, [] { return fixture::connect(); }));
        if (!servers.back()) {
            std::printf("connection %d failed\n", c + 1);
            return false;
        }
        for (int g = 0; g < groupsPerConnection; ++g) {
            // The handle is the group's index before it is added: connection 3, group 4 (both from
            // 0) gets 34. These are the slots that Spacing uses. All groups watch the same 1,000
            // leaves.
            groups.push_back(addGroup(*servers.back().get(), L"load" + std::to_wstring(g), rateMs, 0, items, sink,
                                      static_cast<OPCHANDLE>(groups.size()), &steps));
            if (!groups.back().items)
                return false;
        }
        if ((c + 1) % 10 == 0) {
            std::printf("  set-up: %d connections after %.1f s\n", c + 1,
                        std::chrono::duration<double>(Clock::now() - setupStart).count());
            std::fflush(stdout);
        }
        // Checked once per connection, so a single slow one can carry the set-up past the limit.
        if (Clock::now() - setupStart > setupLimit) {
            std::printf("load: set-up took over %lld s, stopped at %d connections\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(setupLimit).count()),
                        c + 1);
            return false;
        }
    }
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();
    std::printf("load set-up: %d connections x %d groups x %d items in %.1f s\n", connections, groupsPerConnection,
                items, setupSeconds);
    steps.print();

    // 10% of the leaves per second: 10 per 100 ms.
    control.setChurn(items / 100);
    // Keeps the start of the churn out of the measured window.
    std::this_thread::sleep_for(warmUp);
    const auto first = control.serverFigures();
    // The totals already hold the callbacks of the set-up and the warm-up, hence the subtraction
    // later.
    const std::uint64_t calls0 = sink.calls, items0 = sink.items;
    const auto start = Clock::now();
    spacing.open();
    // benchmarks/groups_bench.sh reads the server's /proc entry at these two lines.
    std::printf("load: window opens (server pid %lu)\n", static_cast<unsigned long>(control.serverPid()));
    std::fflush(stdout);
    double maxWorkingSet = first.workingSetMb;
    long maxThreads = first.threads;
    auto last = first;
    // Tested only between samples 5 s apart, so the window can run past 40 s; the rates divide by
    // the time it really took.
    while (Clock::now() - start < run) {
        std::this_thread::sleep_for(5s);
        last = control.serverFigures();
        maxWorkingSet = std::max(maxWorkingSet, last.workingSetMb);
        maxThreads = std::max(maxThreads, last.threads);
        std::printf("  at %4.0f s: working set %.1f MB, %ld threads\n",
                    std::chrono::duration<double>(Clock::now() - start).count(), last.workingSetMb, last.threads);
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<double> widest = spacing.close(connections * groupsPerConnection);
    const std::uint64_t calls = sink.calls - calls0, carried = sink.items - items0;
    std::printf("load: window closes\n");
    std::fflush(stdout);
    control.setChurn(0);
    // 60 s of processor time over a 40 s window would print as 1.50 cores.
    std::printf("load: server CPU %.2f cores over %.0f s (the server's own process times)\n",
                (last.cpuSeconds - first.cpuSeconds) / seconds, seconds);
    std::printf("load: server working set %.1f MB at start, %.1f MB at end, %.1f MB at most\n", first.workingSetMb,
                last.workingSetMb, maxWorkingSet);
    std::printf("load: server threads %ld at start, %ld at end, %ld at most\n", first.threads, last.threads,
                maxThreads);
    std::printf("load: %.0f callbacks/s carrying %.0f items/s (expected about %d callbacks/s)\n",
                static_cast<double>(calls) / seconds, static_cast<double>(carried) / seconds,
                connections * groupsPerConnection);
    // Late means more than 2,000 ms at the 1,000 ms rate.
    const auto late = std::count_if(widest.begin(), widest.end(), [](double ms) { return ms > 2.0 * rateMs; });
    std::printf("load: longest spacing of a group's callbacks p50 %.0f ms, max %.0f ms; %lld of %zu groups went over "
                "two update periods\n",
                percentile(widest, 0.5), percentile(widest, 1.0), static_cast<long long>(late), widest.size());
    const auto endStart = Clock::now();
    // The groups' interfaces are released before the connections they were made through.
    groups.clear();
    servers.clear();
    std::printf("load: %d connections released in %.1f s\n", connections,
                std::chrono::duration<double>(Clock::now() - endStart).count());
    return true;
}

} // namespace

// Returns 1 when COM, the registration or the first connection fails, 2 when a benchmark fails, 0
// otherwise.
int main()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    fixture::endServers();
    int rc = 1;
    if (fixture::registerServer()) {
        // Held through both runs. It and the Control go out of scope before CoUninitialize, as COM
        // pointers must.
        auto keeper = fixture::connect();
        fixture::Control control;
        if (keeper && control.valid()) {
            // A failed latency run skips the load run.
            const bool ok = latency(control) && load(control);
            rc = ok ? 0 : 2;
        }
        if (rc != 0)
            std::printf("failed\n");
        std::fflush(stdout);
    }
    ::CoUninitialize();
    fixture::endServers();
    return rc;
}
