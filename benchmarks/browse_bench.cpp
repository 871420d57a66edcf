// Costs of browsing, one line per figure: every leaf of 100,000 through BrowseOPCItemIDs
// (OPC_FLAT) and its enumerator in batches of 1,000, against a round trip of Next on an empty
// enumerator; and IOPCBrowse::Browse over a branch of 10,000 leaves in pages of 1,000, the last
// page against the first. Across processes against the browse server of the tests (which
// builds the same tree), and in this process.

#include "fxl/com_ptr.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "idl/opcda.h"
#include "tests/support/browse_fixture.h"
#include "tests/support/process.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using fxl::ComPtr;

// Compares browsing costs with and without a process boundary. run registers and activates the
// server, passes it to measure, then fills this process's address space and passes a factory-made
// object to the same function; measure needs just an IUnknown, so both cases run the same code. It
// gets its figures from flatWalk, emptyNext and pageTimes, and reports medians. The COM pointers
// are locals of run and its callees, so they are released before main leaves the apartment.
constexpr std::size_t leaves = 100000;
constexpr std::size_t pageLeaves = 10000;
constexpr DWORD batch = 1000;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy because nth_element reorders it. The vector must not be empty; with an even count
// the upper middle is returned, so 10 values give the sixth smallest.
double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// All leaf ids through one enumerator; the microseconds of the whole walk and the count.
std::pair<double, std::size_t> flatWalk(IOPCBrowseServerAddressSpace& space)
{
    // Starts before the enumerator is created, so the cost of creating it is part of the walk.
    const auto start = Clock::now();
    ComPtr<IEnumString> e;
    space.BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, e.put());
    std::vector<LPOLESTR> slots(batch);
    std::size_t count = 0;
    ULONG fetched = 0;
    HRESULT hr;
    // Next returns S_OK for a full batch and S_FALSE for a shorter one. With 100,000 leaves the
    // 100th batch is still full, so a 101st call that fetches nothing ends the walk.
    do {
        hr = e->Next(batch, slots.data(), &fetched);
        // The strings pass to the caller, who must free them; the slots can then be reused. This
        // time counts towards the walk.
        for (ULONG i = 0; i < fetched; ++i)
            ::CoTaskMemFree(slots[i]);
        count += fetched;
    } while (hr == S_OK);
    return {micros(Clock::now() - start), count};
}

// Gets an empty enumerator by filtering for a name that matches nothing, so Next has no strings to
// carry and its time is close to that of the bare call. Creating the enumerator is not timed;
// rounds must be above 0.
double emptyNext(IOPCBrowseServerAddressSpace& space, int rounds)
{
    ComPtr<IEnumString> e;
    space.BrowseOPCItemIDs(OPC_BRANCH, L"no such name", VT_EMPTY, 0, e.put());
    std::vector<LPOLESTR> slots(batch);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        ULONG fetched = 0;
        const auto start = Clock::now();
        e->Next(batch, slots.data(), &fetched);
        times.push_back(micros(Clock::now() - start));
    }
    return median(times);
}

// Microseconds of each page of the branch Page, the median of `sweeps` sweeps.
std::vector<double> pageTimes(IOPCBrowse& browse, int sweeps)
{
    // Indexed by page, then by sweep; the first sweep adds the rows.
    std::vector<std::vector<double>> perPage;
    // The property count passed is 0, so this merely supplies a valid address.
    DWORD none[1] = {0};
    for (int s = 0; s < sweeps; ++s) {
        // Null asks for the first page. Browse replaces it with the point to continue from, and a
        // null or empty one ends the sweep: 10,000 leaves in pages of 1,000 take ten calls.
        LPWSTR point = nullptr;
        std::size_t page = 0;
        do {
            BOOL more = FALSE;
            DWORD count = 0;
            OPCBROWSEELEMENT* elements = nullptr;
            const auto start = Clock::now();
            const HRESULT hr = browse.Browse(const_cast<LPWSTR>(L"Page"), &point, batch, OPC_BROWSE_FILTER_ITEMS,
                                             const_cast<LPWSTR>(L""), const_cast<LPWSTR>(L""), FALSE, FALSE, 0, none,
                                             &more, &count, &elements);
            // Read before the elements are freed, so a page's time is that of the call alone.
            const double t = micros(Clock::now() - start);
            for (DWORD i = 0; i < count; ++i) {
                ::CoTaskMemFree(elements[i].szName);
                ::CoTaskMemFree(elements[i].szItemID);
            }
            ::CoTaskMemFree(elements);
            // Checked after the frees, so a failed call leaves nothing behind; its time is not
            // recorded.
            if (FAILED(hr))
                break;
            if (perPage.size() <= page)
                perPage.emplace_back();
            perPage[page++].push_back(t);
        } while (point && *point);
        ::CoTaskMemFree(point);
    }
    std::vector<double> medians;
    for (auto& times : perPage)
        medians.push_back(median(times));
    return medians;
}

void measure(const char* where, IUnknown* server, int rounds)
{
    auto space = ComPtr<IOPCBrowseServerAddressSpace>::queryFrom(server);
    auto browse = ComPtr<IOPCBrowse>::queryFrom(server);
    if (!space || !browse) {
        std::printf("%s: the server does not browse\n", where);
        return;
    }
    // A walk whose time is dropped, so first-use costs do not enter the five measured ones.
    flatWalk(*space.get());
    std::vector<double> walks;
    std::size_t count = 0;
    for (int i = 0; i < 5; ++i) {
        auto [t, n] = flatWalk(*space.get());
        walks.push_back(t);
        count = n;
    }
    const double walk = median(walks);
    const double empty = emptyNext(*space.get(), rounds);
    // walk is in microseconds: 50,000 for 100,000 leaves prints 50.0 ms, 2,000,000 leaves/s and
    // 0.500 us per leaf.
    std::printf("%s OPC_FLAT, %zu leaves in batches of %lu: %.1f ms, %.0f leaves/s, %.3f us per leaf\n", where, count,
                static_cast<unsigned long>(batch), walk / 1000.0, count / (walk / 1e6), walk / count);
    // count / batch is a whole-number division, here 100. A walk of 50,000 us gives 500 us per
    // batch, which is 10.0 empty calls of 50 us.
    std::printf("%s Next on an empty enumerator: %.1f us (median of %d); one batch of %lu costs %.1f of them\n", where,
                empty, rounds, static_cast<unsigned long>(batch), walk / (count / batch) / empty);

    const std::vector<double> pages = pageTimes(*browse.get(), 10);
    if (pages.empty())
        return;
    // A ratio near 1 means that continuing deep in the branch costs no more than starting it.
    std::printf("%s Browse, %zu leaves in pages of %lu: first page %.0f us, last page %.0f us, last/first %.2f\n",
                where, pageLeaves, static_cast<unsigned long>(batch), pages.front(), pages.back(),
                pages.back() / pages.front());
}

int run()
{
    const std::wstring exe = fxtest::windowsPath(FX_BROWSE_SERVER_EXE);
    // The quotes keep a path with spaces in one piece, with --bench as a separate argument.
    if (!fxtest::registerLocalServer(fxtest::CLSID_BrowseServer, L"\"" + exe + L"\" --bench")) {
        std::printf("failed: cannot register the browse server\n");
        return 1;
    }
    {
        // The inner block releases the server before its registration is removed.
        ComPtr<IUnknown> remote;
        const HRESULT hr =
            ::CoCreateInstance(fxtest::CLSID_BrowseServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, remote.putVoid());
        if (FAILED(hr)) {
            std::printf("failed: activation of the browse server 0x%08lx\n", static_cast<unsigned long>(hr));
        } else {
            measure("out of process", remote.raw(), 200);
        }
    }
    fxtest::unregisterLocalServer(fxtest::CLSID_BrowseServer);

    auto& space = fxl::opc::address_space::AddressSpace::getInstance();
    // The factory is given no tree, so the leaves go into the process-wide instance.
    fxtest::fillBenchTree(space, leaves, pageLeaves);
    fxl::opc::FerroxFactory factory;
    // Declared after the factory, so the object is released before the factory is destroyed.
    ComPtr<IUnknown> local;
    factory.CreateInstance(nullptr, IID_IUnknown, local.putVoid());
    measure("in process", local.raw(), 20000);
    return 0;
}

} // namespace

int main()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    // The apartment must outlast the COM calls, so run returns before CoUninitialize.
    const int rc = run();
    ::CoUninitialize();
    return rc;
}
