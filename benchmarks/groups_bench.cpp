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
#include <psapi.h>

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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Lives to the end of the process and counts calls and items; a latency sink also keeps the
// delay of the last single value it was sent (the load run touches nothing but atomics).
class Sink final : public IOPCDataCallback {
public:
    explicit Sink(bool timed = false) : timed_(timed) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IOPCDataCallback)
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCDataCallback*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount, OPCHANDLE*,
                                           VARIANT* pvValues, WORD*, FILETIME* pftTimeStamps, HRESULT*) override
    {
        FILETIME now{};
        ::GetSystemTimePreciseAsFileTime(&now);
        calls.fetch_add(1, std::memory_order_relaxed);
        items.fetch_add(dwCount, std::memory_order_relaxed);
        if (timed_ && dwCount == 1 && pvValues[0].vt == VT_I4) {
            const auto ticks = [](const FILETIME& t) {
                return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
            };
            std::lock_guard lock(mutex);
            lastValue = pvValues[0].lVal;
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

    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> items{0};
    std::mutex mutex;
    std::condition_variable arrived;
    LONG lastValue = -1;
    double lastDelayMs = 0;

private:
    const bool timed_;
};
#pragma GCC diagnostic pop

struct Group {
    fxl::ComPtr<IOPCItemMgt> items;
    OPCHANDLE handle = 0;
};

Group addGroup(IOPCServer& server, const std::wstring& name, DWORD rate, int firstLeaf, int leafCount, Sink& sink)
{
    Group g;
    DWORD revised = 0;
    const auto fail = [](const char* what, HRESULT hr) {
        std::printf("%s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
        std::fflush(stdout);
        return Group{};
    };
    HRESULT hr = server.AddGroup(name.c_str(), TRUE, rate, 1, nullptr, nullptr, 0, &g.handle, &revised,
                                 IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(g.items.put()));
    if (FAILED(hr))
        return fail("AddGroup", hr);
    std::vector<std::wstring> ids;
    for (int i = 0; i < leafCount; ++i)
        ids.push_back(fixture::leafId(firstLeaf + i));
    hr = fxtest::addItems(g.items.raw(), ids, 0).hr;
    if (FAILED(hr))
        return fail("AddItems", hr);
    auto container = fxl::ComPtr<IConnectionPointContainer>::queryFrom(g.items.raw());
    fxl::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (!container || FAILED(hr = container->FindConnectionPoint(IID_IOPCDataCallback, point.put())) ||
        FAILED(hr = point->Advise(static_cast<IUnknown*>(&sink), &cookie)))
        return fail("Advise", hr);
    return g;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

bool latency(fixture::Control& control)
{
    constexpr int groups = 4, changesPerGroup = 250;
    auto server = fixture::connect();
    if (!server) {
        std::printf("latency: no connection\n");
        return false;
    }
    static Sink sinks[groups] = {Sink(true), Sink(true), Sink(true), Sink(true)};
    std::vector<Group> held;
    for (int g = 0; g < groups; ++g) {
        held.push_back(addGroup(*server.get(), L"latency" + std::to_wstring(g), 100, 900 + g, 1, sinks[g]));
        if (!held.back().items)
            return false;
    }
    std::mutex controlLock;
    std::vector<double> delays[groups];
    std::atomic<int> lost{0};
    std::vector<std::jthread> loops;
    for (int g = 0; g < groups; ++g)
        loops.emplace_back([&, g] {
            std::mt19937 random(static_cast<unsigned>(g + 1));
            std::uniform_int_distribution<int> pause(0, 199);
            Sink& sink = sinks[g];
            for (int i = 1; i <= changesPerGroup; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
                {
                    std::lock_guard lock(controlLock);
                    control.store(900 + g, 1000 * (g + 1) + i);
                }
                std::unique_lock lock(sink.mutex);
                if (sink.arrived.wait_for(lock, 3s, [&] { return sink.lastValue == 1000 * (g + 1) + i; }))
                    delays[g].push_back(sink.lastDelayMs);
                else
                    ++lost;
            }
        });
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

struct ProcessSample {
    double cpuSeconds = 0;
    double privateMb = 0;
    double workingSetMb = 0;
    DWORD threads = 0;
};

ProcessSample sample(HANDLE process, DWORD pid)
{
    ProcessSample s;
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        const auto ticks = [](const FILETIME& t) {
            return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        s.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    }
    PROCESS_MEMORY_COUNTERS_EX m{};
    m.cb = sizeof m;
    if (::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m)) {
        s.privateMb = static_cast<double>(m.PrivateUsage) / (1024.0 * 1024.0);
        s.workingSetMb = static_cast<double>(m.WorkingSetSize) / (1024.0 * 1024.0);
    }
    (void)pid;
    return s;
}

bool load(fixture::Control& control)
{
    constexpr int connections = 100, groupsPerConnection = 10, items = 1000;
    constexpr auto setupLimit = 180s, run = 40s, warmUp = 10s;
    const auto setupStart = Clock::now();
    static Sink sink;
    std::vector<fxl::ComPtr<IOPCServer>> servers;
    std::vector<Group> groups;
    for (int c = 0; c < connections; ++c) {
        servers.push_back(fixture::connect());
        if (!servers.back()) {
            std::printf("connection %d failed\n", c + 1);
            return false;
        }
        for (int g = 0; g < groupsPerConnection; ++g) {
            groups.push_back(addGroup(*servers.back().get(), L"load" + std::to_wstring(g), 1000, 0, items, sink));
            if (!groups.back().items)
                return false;
        }
        if ((c + 1) % 10 == 0) {
            std::printf("  set-up: %d connections after %.1f s\n", c + 1,
                        std::chrono::duration<double>(Clock::now() - setupStart).count());
            std::fflush(stdout);
        }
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

    const DWORD pid = control.serverPid();
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process)
        return false;
    // 10% of the leaves per second: 10 per 100 ms.
    control.setChurn(items / 100);
    std::this_thread::sleep_for(warmUp);
    const ProcessSample first = sample(process, pid);
    const std::uint64_t calls0 = sink.calls, items0 = sink.items;
    const auto start = Clock::now();
    double maxPrivate = first.privateMb;
    ProcessSample last = first;
    while (Clock::now() - start < run) {
        std::this_thread::sleep_for(5s);
        last = sample(process, pid);
        maxPrivate = std::max(maxPrivate, last.privateMb);
        std::printf("  at %4.0f s: private %.1f MB, working set %.1f MB\n",
                    std::chrono::duration<double>(Clock::now() - start).count(), last.privateMb, last.workingSetMb);
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    control.setChurn(0);
    std::printf("load: server CPU %.2f cores over %.0f s (%.0f%% of one core)\n",
                (last.cpuSeconds - first.cpuSeconds) / seconds, seconds,
                100.0 * (last.cpuSeconds - first.cpuSeconds) / seconds);
    if (maxPrivate > 0)
        std::printf("load: server private memory %.1f MB at start, %.1f MB at end, %.1f MB at most\n",
                    first.privateMb, last.privateMb, maxPrivate);
    else
        std::printf("load: server private memory not reported by the system (Wine); working set %.1f MB at start, "
                    "%.1f MB at end\n",
                    first.workingSetMb, last.workingSetMb);
    std::printf("load: %.0f callbacks/s carrying %.0f items/s (expected about %d callbacks/s)\n",
                static_cast<double>(sink.calls - calls0) / seconds, static_cast<double>(sink.items - items0) / seconds,
                connections * groupsPerConnection);
    ::CloseHandle(process);
    const auto endStart = Clock::now();
    groups.clear();
    servers.clear();
    std::printf("load: %d connections released in %.1f s\n", connections,
                std::chrono::duration<double>(Clock::now() - endStart).count());
    return true;
}

} // namespace

int main()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    fixture::endServers();
    int rc = 1;
    if (fixture::registerServer()) {
        auto keeper = fixture::connect();
        fixture::Control control;
        if (keeper && control.valid()) {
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
