// Builds an address space of 100,000 leaves under 1,000 branches and prints one line per figure:
// build time, look-up and value costs, concurrent throughput, memory per leaf.

#include "fxl/opc/address_space/address_space.h"

#include <windows.h>
#include <psapi.h>
#include <intrin.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures an in-memory tag tree through its public calls. main calibrates the time stamp counter,
// builds the tree, then times single calls on one thread with timeEach and shared leaves on
// several threads with run. The order matters: calibration sets the scale timeEach uses, the
// memory figures are taken before the later vectors grow the heap, and the look-up pass fills the
// tags that the value passes work on. The replaced operators new and delete keep liveHeap, from
// which the heap figure comes.
std::atomic<long long> liveHeap{0};

} // namespace

// Every C++ allocation of the process is counted, so the tree's own bytes can be told apart.
void* operator new(std::size_t n)
{
    // malloc(0) may return null, which would be taken for a failure below, so an empty request
    // asks for one byte.
    void* p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    // Adds the size the heap reports, which can exceed n; delete subtracts the same measure, so
    // the sum balances. Relaxed order is enough because no other data depends on the counter.
    liveHeap.fetch_add(static_cast<long long>(_msize(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept
{
    if (p) {
        // Must come before free, as _msize needs a live block.
        liveHeap.fetch_sub(static_cast<long long>(_msize(p)), std::memory_order_relaxed);
        std::free(p);
    }
}
// Ignores the size passed in, so both forms of delete subtract what new added.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::TagPtr;
using Clock = std::chrono::steady_clock;

constexpr int branches = 1000;
constexpr int leavesPerBranch = 100;

// Time stamp counter, calibrated against the steady clock: call costs are far below its tick.
struct Tsc {
    // Zero until calibrate has run; samples taken earlier would all come out as 0.
    double nsPerTick = 0;
    // Cost of one pair of now() calls, which percentiles takes off each sample.
    double overheadNs = 0;

    static std::uint64_t now() noexcept
    {
        // The first fence lets earlier instructions finish before the counter is read; the second
        // keeps the measured code from starting ahead of the read.
        _mm_lfence();
        const std::uint64_t t = __rdtsc();
        _mm_lfence();
        return t;
    }

    // Divides steady clock time by counter ticks over the same sleep: 300,000,000 ns over
    // 900,000,000 ticks would give 0.333 ns per tick. The sleep is long so that the few
    // instructions between the paired clock reads hardly weigh.
    void calibrate()
    {
        const auto c0 = Clock::now();
        const std::uint64_t t0 = now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::uint64_t t1 = now();
        const auto c1 = Clock::now();
        nsPerTick = std::chrono::duration<double, std::nano>(c1 - c0).count() / static_cast<double>(t1 - t0);
        // Times empty pairs of now() to find the overhead; this needs nsPerTick, so it follows the
        // division. The median keeps interrupted pairs from raising the result.
        std::vector<double> empty(100000);
        for (double& e : empty) {
            const std::uint64_t a = now();
            e = static_cast<double>(now() - a) * nsPerTick;
        }
        std::nth_element(empty.begin(), empty.begin() + empty.size() / 2, empty.end());
        overheadNs = empty[empty.size() / 2];
    }
};

Tsc tsc;

struct Percentiles {
    double median;
    double p99;
};

// Changes and reorders the caller's samples, which must not be empty. For 200,000 samples the
// median is the element of rank 100,000 and p99 that of rank 198,000, counted from 0.
Percentiles percentiles(std::vector<double>& samples)
{
    // A sample can fall below the median overhead, so the difference is held at 0.
    for (double& s : samples)
        s = std::max(0.0, s - tsc.overheadNs);
    const auto mid = samples.begin() + samples.size() / 2;
    std::nth_element(samples.begin(), mid, samples.end());
    // Copied out now, because the second nth_element may move another value into this position.
    const double median = *mid;
    const auto high = samples.begin() + samples.size() * 99 / 100;
    std::nth_element(samples.begin(), high, samples.end());
    return {median, *high};
}

// Calls fn with 0 to count - 1 and times each call on its own. The sample vector is allocated
// beforehand, so no allocation of the harness falls between two counter reads.
template <class Fn>
Percentiles timeEach(std::size_t count, Fn&& fn)
{
    std::vector<double> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t a = Tsc::now();
        fn(i);
        samples[i] = static_cast<double>(Tsc::now() - a) * tsc.nsPerTick;
    }
    return percentiles(samples);
}

std::wstring branchId(int b)
{
    wchar_t buf[32];
    std::swprintf(buf, 32, L"Node%04d", b);
    return buf;
}

// The part before the dot must match branchId: branch 7, leaf 3 gives Node0007.Tag003 under
// Node0007.
std::wstring leafId(int b, int l)
{
    wchar_t buf[48];
    std::swprintf(buf, 48, L"Node%04d.Tag%03d", b, l);
    return buf;
}

// Wine reports no private bytes; the working set is the memory the process really holds.
std::size_t workingSet()
{
    // Zeroed, so a failed query gives 0 rather than garbage.
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c);
    return c.WorkingSetSize;
}

// A VT_R8 value owns no memory, so callers may pass it as a temporary without VariantClear.
VARIANT r8(double d)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = d;
    return v;
}

struct Throughput {
    double readsPerSecond = 0;
    double writesPerSecond = 0;
};

// `readers` and `writers` threads work on the same leaves for `duration`.
Throughput run(const std::vector<TagPtr>& leaves, int readers, int writers, std::chrono::milliseconds duration,
               bool strings)
{
    // Start gate: the threads spin on it, so the time to create them stays out of the measurement.
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::vector<std::thread> threads;
    const std::size_t n = leaves.size();
    for (int r = 0; r < readers; ++r) {
        // r is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined before run returns.
        threads.emplace_back([&, r] {
            VARIANT v;
            VariantInit(&v);
            std::uint64_t count = 0;
            // Spreads the starting points: four readers begin at 0, 7919, 15838 and 23757 of
            // 100,000 leaves, or at 0, 15, 14 and 13 of 16. The list must not be empty.
            std::size_t i = static_cast<std::size_t>(r) * 7919 % n;
            while (!go.load(std::memory_order_acquire)) {
            }
            while (!stop.load(std::memory_order_relaxed)) {
                std::uint16_t q;
                FILETIME t;
                leaves[i]->read(&v, &q, &t);
                i = i + 1 == n ? 0 : i + 1;
                ++count;
            }
            // Counted locally and added once, so the readers do not contend for a shared counter
            // inside the loop.
            reads += count;
        });
    }
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::uint64_t count = 0;
            std::size_t i = static_cast<std::size_t>(w) * 104729 % n;
            while (!go.load(std::memory_order_acquire)) {
            }
            // One string per writer, reused for each store, so the loop adds no allocation of its
            // own; the writer keeps ownership and clears it after the loop.
            VARIANT text;
            VariantInit(&text);
            text.vt = VT_BSTR;
            text.bstrVal = SysAllocString(L"a string value of some length");
            while (!stop.load(std::memory_order_relaxed)) {
                // With strings the conditional yields a bitwise copy of text that shares its BSTR;
                // otherwise the stored number changes with each pass.
                leaves[i]->setValue(strings ? text : r8(static_cast<double>(count)));
                i = i + 1 == n ? 0 : i + 1;
                ++count;
            }
            VariantClear(&text);
            writes += count;
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads)
        t.join();
    // Taken after the joins, so the calls the threads finish after stop are covered by the time as
    // well as by the counts.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(reads.load()) / seconds, static_cast<double>(writes.load()) / seconds};
}

void line(const char* what, double value, const char* unit)
{
    std::printf("%-58s %12.3f %s\n", what, value, unit);
    // Shows each figure as soon as it is known, also when the output goes to a file or pipe.
    std::fflush(stdout);
}

} // namespace

int main()
{
    tsc.calibrate();

    std::vector<std::wstring> ids;
    ids.reserve(branches * leavesPerBranch);
    for (int b = 0; b < branches; ++b)
        for (int l = 0; l < leavesPerBranch; ++l)
            ids.push_back(leafId(b, l));

    // The baselines are read after ids is filled, so the id strings do not count as memory of the
    // tree.
    const std::size_t heapBefore = static_cast<std::size_t>(liveHeap.load());
    const std::size_t setBefore = workingSet();
    AddressSpace space;
    space.finalConstruct(L".");
    const auto t0 = Clock::now();
    for (int b = 0; b < branches; ++b) {
        space.addBranch(branchId(b));
        for (int l = 0; l < leavesPerBranch; ++l) {
            // Matches the order ids was filled in: branch 7, leaf 3 is entry 703.
            const TagPtr leaf = space.addLeaf(ids[static_cast<std::size_t>(b) * leavesPerBranch + l]);
            leaf->changeDataType(VT_R8);
            leaf->setAccessRights(3);
        }
    }
    const double buildMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double leaves = static_cast<double>(space.leafCount());
    // Includes the branches' bytes, spread over the leaves. It is computed here because order,
    // found and the other vectors below would add to liveHeap.
    const double heapPerLeaf = static_cast<double>(static_cast<std::size_t>(liveHeap.load()) - heapBefore) / leaves;
    const double setPerLeaf = static_cast<double>(workingSet() - setBefore) / leaves;

    std::printf("address space of %.0f leaves under %zu branches\n", leaves, space.branchCount());
    line("build (addBranch, addLeaf, type VT_R8, access rights)", buildMs, "ms");

    // A fixed seed repeats the same order from run to run; shuffling keeps the look-ups from
    // following the order of building.
    std::mt19937 random(12345);
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), random);

    constexpr std::size_t samples = 200000;
    std::vector<TagPtr> found(samples);
    // Storing the result keeps the tag for the value passes. 200,000 samples go through the
    // 100,000 ids twice: sample 150,000 takes order[50,000].
    auto lookup = [&](std::size_t i) { found[i] = space.getLeaf(ids[order[i % order.size()]]); };
    for (std::size_t i = 0; i < samples; ++i) // warm up
        lookup(i);
    // Empties the slots the warm-up filled, so each timed look-up assigns to a null pointer.
    found.assign(samples, nullptr);
    const Percentiles get = timeEach(samples, lookup);
    line("getLeaf by id, median", get.median / 1000, "us");
    line("getLeaf by id, 99th percentile", get.p99 / 1000, "us");

    VARIANT v;
    VariantInit(&v);
    const Percentiles value = timeEach(samples, [&](std::size_t i) { found[i]->getValue(&v); });
    line("Tag::getValue, median", value.median / 1000, "us");
    line("Tag::getValue, 99th percentile", value.p99 / 1000, "us");

    const Percentiles store = timeEach(samples, [&](std::size_t i) { found[i]->setValue(r8(static_cast<double>(i))); });
    line("Tag::setValue, median", store.median / 1000, "us");
    line("Tag::setValue, 99th percentile", store.p99 / 1000, "us");

    const auto duration = std::chrono::milliseconds(1000);
    // The first 16 look-ups used different entries of a permutation, so these are 16 distinct
    // leaves.
    std::vector<TagPtr> hot(found.begin(), found.begin() + 16);
    std::vector<TagPtr> all;
    all.reserve(ids.size());
    // Kept in shuffled order, so threads walking the vector do not follow the order of building.
    for (std::size_t i : order)
        all.push_back(space.getLeaf(ids[i]));
    std::vector<TagPtr> texts;
    for (int i = 0; i < 16; ++i) {
        // Added after the leaf count and the memory figures were taken, so these leaves do not
        // alter them.
        space.addLeaf(L"Node0000.Text" + std::to_wstring(i));
        texts.push_back(space.getLeaf(L"Node0000.Text" + std::to_wstring(i)));
        texts.back()->changeDataType(VT_BSTR);
    }
    struct Set {
        const char* name;
        const std::vector<TagPtr>* leaves;
        bool strings;
    };
    for (const Set& set : {Set{"16 shared VT_R8 leaves", &hot, false}, Set{"all 100,000 VT_R8 leaves", &all, false},
                           Set{"16 shared VT_BSTR leaves", &texts, true}}) {
        const Throughput writersAlone = run(*set.leaves, 0, 4, duration, set.strings);
        const Throughput readersAlone = run(*set.leaves, 4, 0, duration, set.strings);
        const Throughput both = run(*set.leaves, 4, 4, duration, set.strings);
        char label[96];
        std::snprintf(label, sizeof label, "%s: 4 writers alone", set.name);
        line(label, writersAlone.writesPerSecond / 1e6, "M stores/s");
        std::snprintf(label, sizeof label, "%s: 4 readers alone", set.name);
        line(label, readersAlone.readsPerSecond / 1e6, "M reads/s");
        std::snprintf(label, sizeof label, "%s: 4 writers beside 4 readers", set.name);
        line(label, both.writesPerSecond / 1e6, "M stores/s");
        std::snprintf(label, sizeof label, "%s: 4 readers beside 4 writers", set.name);
        line(label, both.readsPerSecond / 1e6, "M reads/s");
        std::snprintf(label, sizeof label, "%s: writer slow-down by readers", set.name);
        // 8 M stores/s alone and 4 M beside readers give 2.0; a value near 1 means that readers
        // hardly hold writers up.
        line(label, writersAlone.writesPerSecond / both.writesPerSecond, "x");
    }

    line("memory per leaf (C++ heap of the tree)", heapPerLeaf, "bytes");
    line("memory per leaf (process working set)", setPerLeaf, "bytes");
    return 0;
}
