// Group I/O across processes against the fixture server, one line per figure: a synchronous
// read of one item against an IOPCCommon::GetLocaleID round trip, a read of 10,000 items in one
// call and the server method's own share of it (the same read in this process over the read
// across processes, whose time under Wine tracks the bytes it moves), IOPCItemMgt::SetActiveState
// over the same handles, and the latency of an asynchronous read from the call to its
// OnReadComplete.

#include "fxl/com_ptr.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_constants.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opccomn.h"
#include "idl/opcda.h"
#include "tests/support/fixture_client.h"
#include "tests/support/group_items.h"
#include "tests/support/io_sink.h"

#include "benchmarks/timing.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::medianMicros;
using fxl::ComPtr;
namespace fixture = fxtest::fixture;

// Compares group calls across processes with the cheapest round trip and with the same calls made
// in this process. run connects to the fixture server, times a group of one item, then one of
// 10,000, and passes the same ids to inProcess, which builds its own tree and server object. The
// last part returns to the first group and times asynchronous reads through a sink. Synchronous
// figures come from medianMicros, and the client's pointers are released before the servers are
// ended.
constexpr std::size_t bigCount = 10000;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Releases what a Read returned: first the contents of each value, since a VARIANT can own a
// string or array, then the arrays. A null states array is accepted; count must be the number of
// items read.
void freeStates(OPCITEMSTATE* states, HRESULT* errors, std::size_t count)
{
    for (std::size_t i = 0; states && i < count; ++i)
        ::VariantClear(&states[i].vDataValue);
    ::CoTaskMemFree(states);
    ::CoTaskMemFree(errors);
}

// T names the interface to return, and its IID comes from __uuidof, so pointer and request cannot
// disagree. The update rate of 3,600,000 ms is one hour. The pointer stays null if the server
// gives no group.
template <class T>
ComPtr<T> addGroup(IOPCServer& server, const wchar_t* name)
{
    ComPtr<T> group;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    // A long update rate: no scan runs during the measurements.
    server.AddGroup(name, TRUE, 3600000, 1, nullptr, nullptr, 0, &handle, &revised, __uuidof(T),
                    reinterpret_cast<IUnknown**>(group.put()));
    return group;
}

// The same read and SetActiveState on the library's server object in this process: what the
// server itself spends, without marshaling. Gives the read's time in microseconds.
double inProcess(const std::vector<std::wstring>& ids)
{
    auto& space = fxl::opc::address_space::AddressSpace::getInstance();
    space.finalConstruct(L".");
    space.addBranch(L"fixture");
    fxl::os::win32::com::Variant zero;
    zero = std::int32_t{0};
    // Builds leaves with the fixture's own ids, so the ids passed in resolve here too.
    for (int i = 0; i < fixture::leafCount; ++i) {
        auto leaf = space.addLeaf(fixture::leafId(i));
        leaf->setAccessRights(OPC_READABLE | OPC_WRITEABLE);
        leaf->setValue(zero);
    }
    fxl::opc::FerroxFactory factory;
    ComPtr<IOPCServer> server;
    factory.CreateInstance(nullptr, IID_IOPCServer, server.putVoid());
    auto group = addGroup<IOPCItemMgt>(*server.raw(), L"local");
    std::vector<OPCHANDLE> handles = fxtest::addItems(group.raw(), ids).handles;
    auto sync = ComPtr<IOPCSyncIO>::queryFrom(group.raw());
    const double read = medianMicros(100, [&] {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        sync->Read(OPC_DS_DEVICE, bigCount, handles.data(), &states, &errors);
        // Freeing lies inside the timed span here and in the reads across processes, so the two
        // compare like with like.
        freeStates(states, errors, bigCount);
    });
    const double active = medianMicros(100, [&] {
        HRESULT* errors = nullptr;
        group->SetActiveState(bigCount, handles.data(), TRUE, &errors);
        ::CoTaskMemFree(errors);
    });
    std::printf("in process: Read of %zu items %.2f ms, SetActiveState %.2f ms\n", bigCount, read / 1000,
                active / 1000);
    // The share printed by run is based on the read alone; the SetActiveState time is just
    // printed.
    return read;
}

int run()
{
    if (!fixture::registerServer()) {
        std::printf("cannot register the fixture server\n");
        return 1;
    }
    fixture::endServers();
    ComPtr<IOPCServer> server = fixture::connect();
    if (!server) {
        std::printf("cannot start the fixture server\n");
        return 1;
    }
    auto common = ComPtr<IOPCCommon>::queryFrom(server.raw());

    // One item.
    auto one = addGroup<IOPCItemMgt>(*server.raw(), L"one");
    const std::vector<OPCHANDLE> oneHandle = fxtest::addItems(one.raw(), {fixture::leafId(0)}).handles;
    auto oneSync = ComPtr<IOPCSyncIO>::queryFrom(one.raw());
    // Each pass gives a median of 3,000 calls; the sums are divided by 3 below, so a figure is the
    // mean of three medians.
    const int rounds = 3000;
    double locale = 0, cache = 0, device = 0;
    // Interleaved, so that the machine's load weighs on all three alike.
    for (int pass = 0; pass < 3; ++pass) {
        // A call that carries little data, so its time stands for the bare round trip.
        locale += medianMicros(rounds, [&] {
            LCID lcid = 0;
            common->GetLocaleID(&lcid);
        });
        // Pairs each source with the sum it adds to. The init capture source = source is needed
        // where the language does not let a lambda capture a structured binding directly.
        for (auto [source, sum] : {std::pair{OPC_DS_CACHE, &cache}, std::pair{OPC_DS_DEVICE, &device}})
            *sum += medianMicros(rounds, [&, source = source] {
                OPCITEMSTATE* states = nullptr;
                HRESULT* errors = nullptr;
                oneSync->Read(source, 1, const_cast<OPCHANDLE*>(oneHandle.data()), &states, &errors);
                freeStates(states, errors, 1);
            });
    }
    locale /= 3;
    cache /= 3;
    device /= 3;
    std::printf("IOPCCommon::GetLocaleID round trip: %.1f us (median of %d, 3 passes)\n", locale, rounds);
    // A ratio of 1.50x would mean that the read takes half as long again as the bare round trip.
    std::printf("IOPCSyncIO::Read of 1 item from cache: %.1f us, %.2fx GetLocaleID\n", cache, cache / locale);
    std::printf("IOPCSyncIO::Read of 1 item from device: %.1f us, %.2fx GetLocaleID\n", device, device / locale);

    // 10,000 items: every leaf ten times.
    auto big = addGroup<IOPCItemMgt>(*server.raw(), L"big");
    std::vector<std::wstring> ids;
    // The index wraps at the leaf count, so the list repeats the leaves in order. Each entry
    // becomes an item of its own with its own handle.
    for (std::size_t i = 0; i < bigCount; ++i)
        ids.push_back(fixture::leafId(static_cast<int>(i % fixture::leafCount)));
    std::vector<OPCHANDLE> handles = fxtest::addItems(big.raw(), ids, 0).handles;
    // The calls below pass bigCount along with handles.data(), so a shorter vector would be read
    // past its end.
    if (handles.size() != bigCount) {
        std::printf("cannot add %zu items\n", bigCount);
        return 1;
    }
    auto bigSync = ComPtr<IOPCSyncIO>::queryFrom(big.raw());
    // Fewer rounds than for one item, since each call handles 10,000.
    const int bigRounds = 40;
    double read = 0, active = 0;
    for (int pass = 0; pass < 3; ++pass) {
        read += medianMicros(bigRounds, [&] {
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            bigSync->Read(OPC_DS_DEVICE, bigCount, handles.data(), &states, &errors);
            freeStates(states, errors, bigCount);
        });
        active += medianMicros(bigRounds, [&] {
            HRESULT* errors = nullptr;
            big->SetActiveState(bigCount, handles.data(), TRUE, &errors);
            ::CoTaskMemFree(errors);
        });
    }
    read /= 3;
    active /= 3;
    // read is in microseconds: 20,000 prints 20.00 ms and 500,000 items/s.
    std::printf("IOPCSyncIO::Read of %zu items from device: %.2f ms, %.0f items/s\n", bigCount, read / 1000,
                bigCount / (read / 1e6));
    std::printf("IOPCItemMgt::SetActiveState of %zu items: %.2f ms\n", bigCount, active / 1000);

    const double local = inProcess(ids);
    // 1 ms in process over 20 ms across processes gives 5.0 %, within the goal.
    std::printf("the server method's own share of the Read of %zu items: %.2f ms in process over %.2f ms across "
                "processes, %.1f %% (goal at most 10 %%)\n",
                bigCount, local / 1000, read / 1000, 100 * local / read);

    // Asynchronous read latency.
    auto async = ComPtr<IOPCAsyncIO2>::queryFrom(one.raw());
    fxtest::IoSink sink;
    // Holds steady clock ticks as a plain integer, so that the callback can hand its time of
    // arrival to this thread atomically.
    std::atomic<std::int64_t> arrived{0};
    // Set before Advise, so no completion can arrive without being stamped.
    sink.onCall = [&](const fxtest::IoCall&) { arrived = Clock::now().time_since_epoch().count(); };
    auto container = ComPtr<IConnectionPointContainer>::queryFrom(one.raw());
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, point.put())) ||
        FAILED(point->Advise(&sink, &cookie))) {
        std::printf("cannot advise\n");
        return 1;
    }
    const int asyncRounds = 2000;
    std::vector<double> latencies;
    for (int i = 0; i < asyncRounds; ++i) {
        // Read before the call, because the completion may arrive before Read itself returns.
        const std::size_t before = sink.count();
        const auto start = Clock::now();
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        async->Read(1, const_cast<OPCHANDLE*>(oneHandle.data()), static_cast<DWORD>(i), &cancelId, &errors);
        ::CoTaskMemFree(errors);
        // Waits for each completion before the next read, so one read is under way at a time and
        // the stamp belongs to it. Ten seconds without one ends the run.
        if (!sink.waitFor(before + 1, std::chrono::seconds(10))) {
            std::printf("no completion\n");
            return 1;
        }
        // Both ends come from the same steady clock in this process; the stored ticks become a
        // duration again before the subtraction.
        latencies.push_back(micros(Clock::duration(arrived.load()) - start.time_since_epoch()));
        sink.clear();
    }
    std::sort(latencies.begin(), latencies.end());
    // Of 2,000 sorted latencies these are entries 1000 and 1980.
    std::printf("IOPCAsyncIO2::Read to OnReadComplete: p50 %.1f us, p99 %.1f us (%d reads)\n",
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], asyncRounds);
    // The sink lives on this stack, so the connection is cut before its callback is cleared and it
    // goes out of scope.
    point->Unadvise(cookie);
    sink.onCall = nullptr;
    // The interfaces are released while the server still runs; endServers comes after the last of
    // them.
    point.reset();
    container.reset();
    async.reset();
    bigSync.reset();
    big.reset();
    oneSync.reset();
    one.reset();
    common.reset();
    server.reset();
    fixture::endServers();
    return 0;
}

} // namespace

int main()
{
    return bench::inApartment(run, fixture::endServers);
}
