/*
 * Drives the group I/O of an OPC server that runs as a local COM server in its own process: reads,
 * writes, refreshes and cancels, both synchronous and asynchronous. The fixture registers and
 * starts the server and makes groups on it; the wrappers in Group turn the raw arrays of a call
 * into plain results and release them. Asynchronous answers arrive at an IoSink advised on the
 * group, and callsOf and waitCall find them by transaction number, so each request whose answer
 * matters carries its own number. Where a request must stay in the queue, a sink holds an earlier
 * completion. Groups have to go before their server, and both before COM is closed.
 */
#include "fxl/com_ptr.h"
#include "fxl/opc/address_space/clock.h"
#include "fxl/os/win32/com/allocator.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"
#include "tests/support/browse_fixture.h"
#include "tests/support/group_items.h"
#include "tests/support/io_sink.h"
#include "tests/support/process.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fxl::ComPtr;
using fxl::os::win32::com::TaskMem;
using fxl::os::win32::com::Variant;
using fxtest::IoCall;
using fxtest::IoSink;
using fxl::opc::address_space::fromTicks;
using fxl::opc::address_space::toTicks;

// Sent where a handle must be refused with OPC_E_INVALIDHANDLE, so the server must not have given
// this value to an item.
constexpr OPCHANDLE unknownHandle = 0x7FFFFFF0;
// The largest age a DWORD can hold. The server answers it from the cache in a synchronous
// ReadMaxAge and in RefreshMaxAge, while age 0 goes to the leaf.
constexpr DWORD cacheAge = 0xFFFFFFFF;
constexpr OPCHANDLE clientGroup = 77;
// 2020-01-01 00:00 UTC.
constexpr FILETIME longAgo = fromTicks(132223104000000000ull);

// Sinks live to the end of the process: a server may still release one after the test.
IoSink& newSink()
{
    // A deque that grows at its end leaves its elements where they are, so a sink that is already
    // advised keeps its address when another is added.
    static auto* all = new std::deque<IoSink>;
    return all->emplace_back();
}

Variant i4(LONG v)
{
    Variant r;
    r = static_cast<std::int32_t>(v);
    return r;
}

Variant text(const wchar_t* s)
{
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = ::SysAllocString(s);
    return r;
}

bool sameTime(const FILETIME& a, const FILETIME& b)
{
    return toTicks(a) == toTicks(b);
}

// One item's part of a call. The error starts as E_FAIL so that an entry nobody filled in does not
// pass for a success. Writes fill in the error alone, and readMaxAge leaves the client handle at 0
// because that call returns none.
struct Entry {
    HRESULT error = E_FAIL;
    OPCHANDLE client = 0;
    Variant value;
    WORD quality = 0;
    FILETIME time{};
};

// What a synchronous call gave. The entries are in the order of the handles sent, and there are
// none when the call failed as a whole, so check hr before indexing them.
struct Result {
    HRESULT hr = E_FAIL;
    std::vector<Entry> entries;
    std::vector<HRESULT> errors() const
    {
        std::vector<HRESULT> r;
        for (const Entry& e : entries)
            r.push_back(e.error);
        return r;
    }
};

// Lets values of different types be compared as numbers. An empty VARIANT converts to 0, so it
// cannot be told from a real 0 here; -9999 means that the value has no conversion.
LONG asLong(const VARIANT& v)
{
    Variant copy;
    if (FAILED(::VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_I4)))
        return -9999;
    return copy.lVal;
}

// Puts the type number in front of the value, so that a change of type shows even when the number
// stays the same: a VT_I4 of 1450 gives 3:1450.
std::wstring shown(const VARIANT& v)
{
    Variant copy;
    if (FAILED(::VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR)))
        return L"?";
    return std::to_wstring(v.vt) + L":" + copy.bstrVal;
}

// A group on the server with the interfaces the tests call. The wrappers send exactly as many
// entries as there are handles, so the lists of values or ages passed with them must be at least
// as long.
struct Group {
    ComPtr<IOPCGroupStateMgt> state;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IOPCSyncIO2> sync;
    ComPtr<IOPCAsyncIO3> async;
    // The server's handle for the group, which RemoveGroup takes.
    OPCHANDLE handle = 0;
    // Server handles in the order of the names given to addGroup; the item at index i has the
    // client handle 100 + i.
    std::vector<OPCHANDLE> handles;
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> point;

    // Keeps the connection point and the cookie, because a later Unadvise needs both. A failed
    // ASSERT leaves only this method: the test that called it goes on without a sink.
    void advise(IoSink& sink)
    {
        auto container = ComPtr<IConnectionPointContainer>::queryFrom(state.raw());
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.put()), S_OK);
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    }
    void setActive(BOOL active)
    {
        // SetState wants somewhere to put the revised rate even when no rate is asked for. A null
        // pointer leaves its property as it is, so only the active state changes.
        DWORD revised = 0;
        ASSERT_TRUE(SUCCEEDED(state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr)));
    }

    // The source is a plain number so that a test can send one outside the enumeration. When the
    // whole call fails, both out pointers must have come back null.
    Result read(DWORD source, const std::vector<OPCHANDLE>& h)
    {
        Result r;
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        r.hr = sync->Read(static_cast<OPCDATASOURCE>(source), static_cast<DWORD>(h.size()),
                          const_cast<OPCHANDLE*>(h.data()), &states, &errors);
        TaskMem<OPCITEMSTATE> s(states);
        TaskMem<HRESULT> e(errors);
        // S_FALSE is a success code: it means that some entries failed, and both arrays are still
        // there to be read.
        if (FAILED(r.hr)) {
            EXPECT_EQ(states, nullptr);
            EXPECT_EQ(errors, nullptr);
            return r;
        }
        for (std::size_t i = 0; i < h.size(); ++i) {
            Entry& x = r.entries.emplace_back();
            x.error = errors[i];
            x.client = states[i].hClient;
            // Freeing the array does not release what its VARIANTs own, such as a BSTR. Each value
            // is therefore copied and then cleared one by one.
            x.value.copyFrom(&states[i].vDataValue);
            ::VariantClear(&states[i].vDataValue);
            x.quality = states[i].wQuality;
            x.time = states[i].ftTimeStamp;
        }
        return r;
    }
    Result readMaxAge(const std::vector<OPCHANDLE>& h, std::vector<DWORD> ages)
    {
        Result r;
        VARIANT* values = nullptr;
        WORD* qualities = nullptr;
        FILETIME* times = nullptr;
        HRESULT* errors = nullptr;
        r.hr = sync->ReadMaxAge(static_cast<DWORD>(h.size()), const_cast<OPCHANDLE*>(h.data()), ages.data(), &values,
                                &qualities, &times, &errors);
        TaskMem<VARIANT> v(values);
        TaskMem<WORD> q(qualities);
        TaskMem<FILETIME> t(times);
        TaskMem<HRESULT> e(errors);
        if (FAILED(r.hr))
            return r;
        for (std::size_t i = 0; i < h.size(); ++i) {
            Entry& x = r.entries.emplace_back();
            x.error = errors[i];
            x.value.copyFrom(&values[i]);
            ::VariantClear(&values[i]);
            x.quality = qualities[i];
            x.time = times[i];
        }
        return r;
    }
    Result write(const std::vector<OPCHANDLE>& h, std::vector<Variant> values)
    {
        Result r;
        HRESULT* errors = nullptr;
        // The vector is handed over as an array of VARIANTs, which works only as long as Variant
        // adds no data of its own to its base.
        r.hr = sync->Write(static_cast<DWORD>(h.size()), const_cast<OPCHANDLE*>(h.data()), values.data(), &errors);
        TaskMem<HRESULT> e(errors);
        if (SUCCEEDED(r.hr))
            for (std::size_t i = 0; i < h.size(); ++i)
                r.entries.emplace_back().error = errors[i];
        return r;
    }
    Result writeVQT(const std::vector<OPCHANDLE>& h, std::vector<OPCITEMVQT> vqts)
    {
        Result r;
        HRESULT* errors = nullptr;
        r.hr = sync->WriteVQT(static_cast<DWORD>(h.size()), const_cast<OPCHANDLE*>(h.data()), vqts.data(), &errors);
        TaskMem<HRESULT> e(errors);
        if (SUCCEEDED(r.hr))
            for (std::size_t i = 0; i < h.size(); ++i)
                r.entries.emplace_back().error = errors[i];
        return r;
    }

    // The immediate answer to an asynchronous call; the values or write results come later,
    // through the sink. The cancel id starts at 99 so that a test can see the server set it to 0
    // when nothing was queued.
    struct Queued {
        HRESULT hr = E_FAIL;
        DWORD cancelId = 99;
        std::vector<HRESULT> errors;
    };
    Queued readAsync(const std::vector<OPCHANDLE>& h, DWORD transaction)
    {
        Queued q;
        HRESULT* errors = nullptr;
        q.hr = async->Read(static_cast<DWORD>(h.size()), const_cast<OPCHANDLE*>(h.data()), transaction, &q.cancelId,
                           &errors);
        TaskMem<HRESULT> e(errors);
        // With S_FALSE the refused entries have their errors here and do not appear in the
        // completion.
        if (SUCCEEDED(q.hr))
            q.errors.assign(errors, errors + h.size());
        return q;
    }
    Queued writeAsync(const std::vector<OPCHANDLE>& h, std::vector<Variant> values, DWORD transaction)
    {
        Queued q;
        HRESULT* errors = nullptr;
        q.hr = async->Write(static_cast<DWORD>(h.size()), const_cast<OPCHANDLE*>(h.data()), values.data(),
                            transaction, &q.cancelId, &errors);
        TaskMem<HRESULT> e(errors);
        if (SUCCEEDED(q.hr))
            q.errors.assign(errors, errors + h.size());
        return q;
    }
};

// An absent quality or time stamp becomes a cleared flag, which differs from a given quality of 0.
// The VARIANT is copied bit by bit, so a BSTR still belongs to the argument: a temporary text must
// live until the call that sends it has returned, as it does when both stand in one expression.
OPCITEMVQT vqt(const Variant& value, std::optional<WORD> quality, std::optional<FILETIME> time)
{
    OPCITEMVQT r{};
    r.vDataValue = value;
    r.bQualitySpecified = quality.has_value();
    r.wQuality = quality.value_or(0);
    r.bTimeStampSpecified = time.has_value();
    r.ftTimeStamp = time.value_or(FILETIME{});
    return r;
}

// The calls of one kind and transaction.
std::vector<IoCall> callsOf(const IoSink& sink, IoCall::Kind kind, DWORD transaction)
{
    std::vector<IoCall> r;
    for (IoCall& c : sink.calls())
        if (c.kind == kind && c.transactionId == transaction)
            r.push_back(std::move(c));
    return r;
}

// Waits for the call of this kind and transaction.
IoCall waitCall(const IoSink& sink, IoCall::Kind kind, DWORD transaction)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        auto found = callsOf(sink, kind, transaction);
        if (!found.empty())
            return found.front();
        // The count is taken after the search, so a call that arrives between the two is already
        // in it and the wait for one more runs out. The 50 ms limit then leads to a new search
        // that finds it.
        sink.waitFor(sink.count() + 1, 50ms);
    }
    // The failure does not stop the test, and the caller gets a call without items. Check the
    // number of items before indexing them.
    ADD_FAILURE() << "no call of kind " << kind << " for transaction " << transaction;
    return IoCall{};
}

class GroupIo : public testing::Test {
protected:
    void SetUp() override
    {
        // In the multithreaded apartment COM delivers callbacks on its own threads, so a test may
        // block in a wait while its sink is being called. In a single-threaded apartment the
        // callbacks would need a message loop here.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // The class has to be registered before CoCreateInstance can find the program to start.
        ASSERT_TRUE(fxtest::registerLocalServer(fxtest::CLSID_BrowseServer, fxtest::windowsPath(FX_BROWSE_SERVER_EXE)));
        ASSERT_EQ(::CoCreateInstance(fxtest::CLSID_BrowseServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                     server.putVoid()),
                  S_OK);
    }
    void TearDown() override
    {
        // Interface pointers must be released while COM is still open on this thread. With the
        // groups and the server object gone, nothing from this fixture keeps the process alive,
        // which the last check relies on.
        groups.clear();
        server.reset();
        ::CoUninitialize();
        fxtest::unregisterLocalServer(fxtest::CLSID_BrowseServer);
        EXPECT_TRUE(fxtest::endBrowseServers()) << "the browse server ends with its last object";
    }

    // An active group (client handle 77, a 100 s update rate so that no scan meddles) with
    // these items, client handles 100 + index.
    Group& addGroup(const wchar_t* name, const std::vector<std::wstring>& ids)
    {
        Group& g = groups.emplace_back();
        DWORD revised = 0;
        EXPECT_EQ(server->AddGroup(name, TRUE, 100000, clientGroup, nullptr, nullptr, 0, &g.handle, &revised,
                                   IID_IOPCGroupStateMgt, reinterpret_cast<IUnknown**>(g.state.put())),
                  S_OK);
        if (!g.state)
            return g;
        g.items = ComPtr<IOPCItemMgt>::queryFrom(g.state.raw());
        g.sync = ComPtr<IOPCSyncIO2>::queryFrom(g.state.raw());
        g.async = ComPtr<IOPCAsyncIO3>::queryFrom(g.state.raw());
        EXPECT_TRUE(g.items && g.sync && g.async);
        // A group without names skips the call, and its empty handle list still matches the count
        // below.
        if (!ids.empty())
            g.handles = fxtest::addItems(g.state.raw(), ids).handles;
        EXPECT_EQ(g.handles.size(), ids.size());
        return g;
    }

    // addGroup makes its group on the object this points to, so a test can swap it for a while to
    // get a group on a second server object.
    ComPtr<IOPCServer> server;
    // Tests keep references to several groups while adding more. A deque leaves them valid, where
    // a vector could move its elements.
    std::deque<Group> groups;
};

TEST_F(GroupIo, theGroupAnswersTheFourIoInterfaces)
{
    Group& g = addGroup(L"interfaces", {});
    // The newer interfaces derive from the older ones, but QueryInterface goes by the identifier
    // alone, so the server has to answer each of the four explicitly.
    for (const IID* iid : {&IID_IOPCSyncIO, &IID_IOPCSyncIO2, &IID_IOPCAsyncIO2, &IID_IOPCAsyncIO3}) {
        ComPtr<IUnknown> part;
        EXPECT_EQ(g.state->QueryInterface(*iid, part.putVoid()), S_OK);
        EXPECT_TRUE(part);
    }
}

// Follows one group through its states: a cache that was never filled, a device read, the cache
// that this read filled, then an inactive item and an inactive group. The order matters, because
// each step relies on what the one before it left in the cache.
TEST_F(GroupIo, readsFromCacheAndDeviceWithGoodStaleAndUnreadableLeaves)
{
    Group& g = addGroup(L"read", {L"Pump1.Speed", L"Pump1.Stale", L"Pump1.Hidden"});
    ASSERT_EQ(g.handles.size(), 3u);
    const std::vector<OPCHANDLE> h = {g.handles[0], g.handles[1], g.handles[2], unknownHandle};
    // In the order of the handles: two readable leaves, one that may not be read and a handle that
    // does not exist. A single failed entry is enough to turn the call's result into S_FALSE.
    const std::vector<HRESULT> errors = {S_OK, S_OK, OPC_E_BADRIGHTS, OPC_E_INVALIDHANDLE};

    // Never read: the cache is empty, the qualities are the leaves'.
    Result cache = g.read(OPC_DS_CACHE, h);
    ASSERT_EQ(cache.hr, S_FALSE);
    EXPECT_EQ(cache.errors(), errors);
    EXPECT_EQ(cache.entries[0].value.vt, VT_EMPTY);
    EXPECT_EQ(toTicks(cache.entries[0].time), 0u);
    EXPECT_EQ(cache.entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(cache.entries[0].client, 100u);
    // A failed entry comes back blank, even its client handle: the item that may not be read gives
    // 0, not its own 102.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(cache.entries[i].client, 0u);
        EXPECT_EQ(cache.entries[i].value.vt, VT_EMPTY);
        EXPECT_EQ(cache.entries[i].quality, 0);
        EXPECT_EQ(toTicks(cache.entries[i].time), 0u);
    }

    const FILETIME before = fxl::opc::address_space::now();
    Result device = g.read(OPC_DS_DEVICE, h);
    ASSERT_EQ(device.hr, S_FALSE);
    EXPECT_EQ(device.errors(), errors);
    EXPECT_EQ(device.entries[0].value.vt, VT_I4);
    EXPECT_EQ(device.entries[0].value.lVal, 1450);
    EXPECT_EQ(device.entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_NE(toTicks(device.entries[0].time), 0u);
    // An hour without a store against a 5 s time-out: uncertain, stamped now, value kept.
    EXPECT_EQ(device.entries[1].value.lVal, 7);
    EXPECT_EQ(device.entries[1].quality, OPC_QUALITY_UNCERTAIN);
    // Ticks are 100 ns, so the stamp may lie up to 2 s before the start of the read. This leaves
    // room for clock steps between the two processes.
    EXPECT_GE(toTicks(device.entries[1].time) + 20'000'000, toTicks(before));
    EXPECT_EQ(device.entries[1].client, 101u);
    EXPECT_EQ(device.entries[2].value.vt, VT_EMPTY);

    // The device read also filled the items' cache, so the same values, qualities and time stamps
    // come back without another device read.
    cache = g.read(OPC_DS_CACHE, h);
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(asLong(cache.entries[i].value), asLong(device.entries[i].value));
        EXPECT_EQ(cache.entries[i].quality, device.entries[i].quality);
        EXPECT_TRUE(sameTime(cache.entries[i].time, device.entries[i].time));
    }

    // Inactive items and groups are out of service in the cache, not on the device.
    HRESULT* itemErrors = nullptr;
    // Only the first item is switched off. The second, in a group that is still active, must keep
    // its own quality in the cache read below.
    ASSERT_EQ(g.items->SetActiveState(1, &g.handles[0], FALSE, &itemErrors), S_OK);
    ::CoTaskMemFree(itemErrors);
    cache = g.read(OPC_DS_CACHE, h);
    EXPECT_EQ(cache.entries[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(cache.entries[1].quality, OPC_QUALITY_UNCERTAIN);
    g.setActive(FALSE);
    cache = g.read(OPC_DS_CACHE, h);
    EXPECT_EQ(cache.entries[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(cache.entries[1].quality, OPC_QUALITY_OUT_OF_SERVICE);
    // Only the reported quality changes; the cached value stays.
    EXPECT_EQ(cache.entries[0].value.lVal, 1450);
    device = g.read(OPC_DS_DEVICE, h);
    EXPECT_EQ(device.entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(device.entries[1].quality, OPC_QUALITY_UNCERTAIN);

    // The source is neither cache (1) nor device (2), so the call fails as a whole. The wrapper
    // then also checks that no arrays came back.
    EXPECT_EQ(g.read(3, h).hr, E_INVALIDARG);
}

TEST_F(GroupIo, readMaxAgeTakesTheCacheOnlyForTheLargestAge)
{
    // The same leaf is added twice, as two items with separate caches. The first stays empty
    // although the second is read from the leaf in the same call.
    Group& g = addGroup(L"maxAge", {L"Pump1.Speed", L"Pump1.Speed", L"Pump1.Hidden"});
    ASSERT_EQ(g.handles.size(), 3u);
    // No out-of-service rule, even for an inactive group.
    g.setActive(FALSE);
    Result r = g.readMaxAge(g.handles, {cacheAge, 0, 0});
    ASSERT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.errors(), (std::vector<HRESULT>{S_OK, S_OK, OPC_E_BADRIGHTS}));
    EXPECT_EQ(r.entries[0].value.vt, VT_EMPTY);
    EXPECT_EQ(r.entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(r.entries[1].value.lVal, 1450);
    EXPECT_EQ(r.entries[1].quality, OPC_QUALITY_GOOD);
    // The call above read this item with age 0 and so filled its cache; the largest age now finds
    // 1450 there.
    r = g.readMaxAge({g.handles[1]}, {cacheAge});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.entries[0].value.lVal, 1450);
}

TEST_F(GroupIo, writesConvertOrFailEntryByEntryInOneCall)
{
    Group& g = addGroup(L"write", {L"Boiler.Level", L"Pump1.Speed", L"Boiler.Burner.Flame", L"Pump1.Pressure",
                                   L"Pump1.Status"});
    ASSERT_EQ(g.handles.size(), 5u);
    std::vector<OPCHANDLE> h = g.handles;
    h.push_back(unknownHandle);
    const Result before = g.read(OPC_DS_DEVICE, g.handles);

    // In order: the text 15 becomes the double 15.0; Speed is read-only; 300 is above 127, the
    // most a VT_I1 holds; the text high is no number; the empty value has no type to convert; the
    // last handle is unknown. Each entry gets its own error, and the first is stored in spite of
    // the others.
    const Result w = g.write(h, {text(L"15"), i4(5), i4(300), text(L"high"), Variant(), i4(1)});
    ASSERT_EQ(w.hr, S_FALSE);
    EXPECT_EQ(w.errors(), (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, DISP_E_OVERFLOW, DISP_E_TYPEMISMATCH,
                                                OPC_E_BADTYPE, OPC_E_INVALIDHANDLE}));

    const Result after = g.read(OPC_DS_DEVICE, g.handles);
    EXPECT_EQ(after.entries[0].value.vt, VT_R8);
    EXPECT_EQ(after.entries[0].value.dblVal, 15.0);
    EXPECT_EQ(after.entries[0].quality, OPC_QUALITY_GOOD);
    // The failed entries left their leaves as they were.
    for (std::size_t i = 1; i < g.handles.size(); ++i) {
        EXPECT_EQ(shown(after.entries[i].value), shown(before.entries[i].value)) << i;
        EXPECT_TRUE(sameTime(after.entries[i].time, before.entries[i].time)) << i;
    }
    EXPECT_EQ(after.entries[2].value.vt, VT_I1);

    // For a read-only item and an empty value the two writes test in another order.
    EXPECT_EQ(g.write({g.handles[1]}, {Variant()}).errors(), std::vector<HRESULT>{OPC_E_BADRIGHTS});
    // Write looks at the access rights first and WriteVQT at the empty value, so the same pair of
    // faults gives two different errors.
    EXPECT_EQ(g.writeVQT({g.handles[1]}, {vqt(Variant(), std::nullopt, std::nullopt)}).errors(),
              std::vector<HRESULT>{OPC_E_BADTYPE});
}

TEST_F(GroupIo, writeVqtStoresTheQualityAndTimeStampGiven)
{
    Group& g = addGroup(L"vqt", {L"Boiler.Level", L"Boiler.Burner.Flame", L"Pump1.Status", L"Pump1.Speed"});
    ASSERT_EQ(g.handles.size(), 4u);
    const FILETIME start = fxl::opc::address_space::now();
    // Four combinations: quality and time both given, quality alone, neither, and neither for a
    // read-only item. The values are converted as in Write, so the integer 2 is read back from
    // Level as the double 2.0.
    const Result w = g.writeVQT(g.handles, {vqt(i4(2), WORD{0}, longAgo), vqt(i4(5), WORD{OPC_QUALITY_UNCERTAIN},
                                                                              std::nullopt),
                                            vqt(text(L"stopped"), std::nullopt, std::nullopt),
                                            vqt(i4(1), std::nullopt, std::nullopt)});
    ASSERT_EQ(w.hr, S_FALSE);
    EXPECT_EQ(w.errors(), (std::vector<HRESULT>{S_OK, S_OK, S_OK, OPC_E_BADRIGHTS}));

    const Result r = g.read(OPC_DS_DEVICE, g.handles);
    EXPECT_EQ(r.entries[0].value.dblVal, 2.0);
    // Quality 0 was given and is kept as bad. Status, written without a quality, becomes good
    // instead.
    EXPECT_EQ(r.entries[0].quality, 0);
    EXPECT_TRUE(sameTime(r.entries[0].time, longAgo));
    EXPECT_EQ(r.entries[1].value.vt, VT_I1);
    EXPECT_EQ(r.entries[1].value.cVal, 5);
    EXPECT_EQ(r.entries[1].quality, OPC_QUALITY_UNCERTAIN);
    // Without a given time the server stamps the write itself; the same 2 s of tolerance applies.
    EXPECT_GE(toTicks(r.entries[1].time) + 20'000'000, toTicks(start));
    EXPECT_EQ(r.entries[2].value.vt, VT_BSTR);
    EXPECT_STREQ(r.entries[2].value.bstrVal, L"stopped");
    EXPECT_EQ(r.entries[2].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(r.entries[3].value.lVal, 1450);
}

TEST_F(GroupIo, asynchronousCallsNeedASinkAndEntries)
{
    Group& g = addGroup(L"frame", {L"Pump1.Speed"});
    ASSERT_EQ(g.handles.size(), 1u);
    // Without an advised sink there is nowhere to send an answer, so each asynchronous method is
    // refused, even SetEnable and Cancel2. The cancel id must still be changed from 99 to 0.
    Group::Queued q = g.readAsync(g.handles, 1);
    EXPECT_EQ(q.hr, CONNECT_E_NOCONNECTION);
    EXPECT_EQ(q.cancelId, 0u);
    DWORD cancelId = 99;
    EXPECT_EQ(g.async->Refresh2(OPC_DS_CACHE, 1, &cancelId), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g.async->Cancel2(1), CONNECT_E_NOCONNECTION);
    BOOL enabled = 5;
    EXPECT_EQ(g.async->SetEnable(FALSE), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g.async->GetEnable(&enabled), CONNECT_E_NOCONNECTION);

    IoSink& sink = newSink();
    g.advise(sink);
    OPCHANDLE none = 0;
    HRESULT* errors = nullptr;
    EXPECT_EQ(g.async->Read(0, &none, 1, &cancelId, &errors), E_INVALIDARG);
    EXPECT_EQ(cancelId, 0u);
    // When no entry is accepted, nothing is queued: the result is S_FALSE with a cancel id of 0,
    // and no completion follows for transaction 2.
    q = g.readAsync({unknownHandle, unknownHandle}, 2);
    EXPECT_EQ(q.hr, S_FALSE);
    EXPECT_EQ(q.cancelId, 0u);
    EXPECT_EQ(q.errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));

    // The flag is kept and answered; completions go on as before.
    const struct {
        // The flag read back is not simply whether the value differs from zero: 2 gives FALSE and
        // -1 gives TRUE. All five rows agree with the lowest bit of the value.
        BOOL set;
        BOOL got;
    } enables[] = {{FALSE, FALSE}, {TRUE, TRUE}, {2, FALSE}, {-1, TRUE}, {0, FALSE}};
    for (const auto& e : enables) {
        EXPECT_EQ(g.async->SetEnable(e.set), S_OK);
        EXPECT_EQ(g.async->GetEnable(&enabled), S_OK);
        EXPECT_EQ(enabled, e.got) << e.set;
    }
    // The last row above left the flag at FALSE, yet this read still has to complete.
    q = g.readAsync(g.handles, 3);
    ASSERT_EQ(q.hr, S_OK);
    EXPECT_EQ(waitCall(sink, IoCall::readComplete, 3).items.size(), 1u);
    // Checked only after the later transaction 3 has completed, which gives a wrong completion for
    // 2 time to show up.
    EXPECT_EQ(callsOf(sink, IoCall::readComplete, 2).size(), 0u);

    // ReadMaxAge queues a read like Read: its completion takes the leaf whatever the age.
    DWORD ages[] = {cacheAge, 0};
    OPCHANDLE both[] = {g.handles[0], unknownHandle};
    errors = nullptr;
    ASSERT_EQ(g.async->ReadMaxAge(2, both, ages, 4, &cancelId, &errors), S_FALSE);
    EXPECT_EQ(std::vector<HRESULT>(errors, errors + 2), (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    ::CoTaskMemFree(errors);
    EXPECT_NE(cancelId, 0u);
    const IoCall maxAge = waitCall(sink, IoCall::readComplete, 4);
    ASSERT_EQ(maxAge.items.size(), 1u);
    EXPECT_EQ(maxAge.items[0].value.lVal, 1450);
}

// Each server object has its own worker: a sink that does not return stalls only its client.
TEST_F(GroupIo, aHeldSinkStallsOnlyItsOwnClient)
{
    Group& mine = addGroup(L"mine", {L"Pump1.Speed"});
    ComPtr<IOPCServer> other;
    ASSERT_EQ(::CoCreateInstance(fxtest::CLSID_BrowseServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                 other.putVoid()),
              S_OK);
    ComPtr<IOPCServer> first = server;
    // Swapped only for the next addGroup, then put back, so that TearDown releases the first
    // server object from this member.
    server = other;
    Group& theirs = addGroup(L"theirs", {L"Pump1.Speed"});
    server = first;
    IoSink& held = newSink();
    IoSink& free = newSink();
    mine.advise(held);
    theirs.advise(free);

    held.holdNextCompletion();
    // Transaction 51 is stuck inside the held sink and 52 waits behind it. Transaction 53 goes
    // through the second server object and must complete all the same.
    ASSERT_EQ(mine.readAsync(mine.handles, 51).hr, S_OK);
    ASSERT_TRUE(held.waitHeld(10s));
    ASSERT_EQ(mine.readAsync(mine.handles, 52).hr, S_OK);
    ASSERT_EQ(theirs.readAsync(theirs.handles, 53).hr, S_OK);
    EXPECT_EQ(waitCall(free, IoCall::readComplete, 53).items.size(), 1u);
    // The held completion is not counted until it is released, so neither 51 nor 52 shows yet.
    EXPECT_EQ(held.count(), 0u);
    held.release();
    waitCall(held, IoCall::readComplete, 52);
    // Removes the group on the second server object, so the reference theirs is no longer valid.
    // It goes before that object is released.
    groups.pop_back();
    other.reset();
}

TEST_F(GroupIo, asynchronousReadWriteAndRefreshComplete)
{
    Group& g = addGroup(L"async", {L"Pump1.Speed", L"Pump1.Stale", L"Pump1.Hidden", L"Boiler.Level",
                                   L"Boiler.Burner.Flame"});
    ASSERT_EQ(g.handles.size(), 5u);
    IoSink& sink = newSink();
    g.advise(sink);
    const auto& h = g.handles;

    Group::Queued q = g.readAsync({h[0], unknownHandle, h[1]}, 11);
    ASSERT_EQ(q.hr, S_FALSE);
    EXPECT_EQ(q.errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    EXPECT_NE(q.cancelId, 0u);
    IoCall c = waitCall(sink, IoCall::readComplete, 11);
    EXPECT_EQ(c.group, clientGroup);
    // One of the two values is uncertain, and the master quality is still S_OK.
    EXPECT_EQ(c.masterQuality, S_OK);
    EXPECT_EQ(c.masterError, S_OK);
    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(c.items[0].clientHandle, 100u);
    EXPECT_EQ(c.items[0].value.lVal, 1450);
    EXPECT_EQ(c.items[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(c.items[1].clientHandle, 101u);
    EXPECT_EQ(c.items[1].value.lVal, 7);
    EXPECT_EQ(c.items[1].quality, OPC_QUALITY_UNCERTAIN);

    // A write-only item is refused at the call.
    q = g.readAsync({h[2]}, 12);
    EXPECT_EQ(q.hr, S_FALSE);
    EXPECT_EQ(q.errors, std::vector<HRESULT>{OPC_E_BADRIGHTS});
    EXPECT_EQ(q.cancelId, 0u);

    // Rights and empty values are reported at completion.
    q = g.writeAsync({h[3], unknownHandle, h[4], h[0], h[1]}, {i4(10), i4(20), i4(30), i4(1), Variant()}, 13);
    ASSERT_EQ(q.hr, S_FALSE);
    EXPECT_EQ(q.errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK, S_OK, S_OK}));
    c = waitCall(sink, IoCall::writeComplete, 13);
    EXPECT_EQ(c.group, clientGroup);
    // Two of the four accepted writes failed, which the master error sums up. The unknown handle
    // was refused at the call and is not among them; the rest keep the order of the request.
    EXPECT_EQ(c.masterError, S_FALSE);
    ASSERT_EQ(c.items.size(), 4u);
    const std::pair<OPCHANDLE, HRESULT> written[] = {
        {103, S_OK}, {104, S_OK}, {100, OPC_E_BADRIGHTS}, {101, OPC_E_BADTYPE}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c.items[i].clientHandle, written[i].first) << i;
        EXPECT_EQ(c.items[i].error, written[i].second) << i;
    }
    Result r = g.read(OPC_DS_DEVICE, {h[3], h[4], h[1]});
    EXPECT_EQ(r.entries[0].value.dblVal, 10.0);
    EXPECT_EQ(r.entries[1].value.cVal, 30);
    EXPECT_EQ(r.entries[2].value.lVal, 7);

    // WriteVQT checks rights and empty values at the call.
    OPCITEMVQT vqts[] = {vqt(i4(11), WORD{0}, longAgo), vqt(i4(1), std::nullopt, std::nullopt),
                         vqt(Variant(), std::nullopt, std::nullopt)};
    const OPCHANDLE vqtHandles[] = {h[3], h[0], h[4]};
    HRESULT* errors = nullptr;
    DWORD cancelId = 0;
    // Two of the three entries are refused here, so the completion holds only the first. Its
    // master error is S_OK because it covers only what was queued.
    ASSERT_EQ(g.async->WriteVQT(3, const_cast<OPCHANDLE*>(vqtHandles), vqts, 14, &cancelId, &errors), S_FALSE);
    EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
              (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS, OPC_E_BADTYPE}));
    ::CoTaskMemFree(errors);
    c = waitCall(sink, IoCall::writeComplete, 14);
    EXPECT_EQ(c.masterError, S_OK);
    ASSERT_EQ(c.items.size(), 1u);
    r = g.read(OPC_DS_DEVICE, {h[3]});
    EXPECT_EQ(r.entries[0].value.dblVal, 11.0);
    EXPECT_EQ(r.entries[0].quality, 0);
    EXPECT_TRUE(sameTime(r.entries[0].time, longAgo));

    // Refreshes arrive before the call returns; the cache holds what the last read took.
    Variant forty = i4(40);
    HRESULT* writeErrors = nullptr;
    ASSERT_EQ(g.sync->Write(1, const_cast<OPCHANDLE*>(&h[4]), &forty, &writeErrors), S_OK);
    ::CoTaskMemFree(writeErrors);
    // The synchronous write changed Flame to 40 but left the item's cache at the 30 of the last
    // device read, so the value shows which source a refresh used. The two cache rows come first,
    // before a device refresh can touch the cache.
    const struct {
        bool maxAge;
        DWORD source;
        LONG flame;
    } refreshes[] = {{false, OPC_DS_CACHE, 30}, {true, cacheAge, 30}, {true, 0, 40}, {false, OPC_DS_DEVICE, 40}};
    DWORD transaction = 20;
    for (const auto& f : refreshes) {
        ++transaction;
        cancelId = 0;
        const HRESULT hr = f.maxAge ? g.async->RefreshMaxAge(f.source, transaction, &cancelId)
                                    : g.async->Refresh2(static_cast<OPCDATASOURCE>(f.source), transaction, &cancelId);
        ASSERT_EQ(hr, S_OK) << transaction;
        EXPECT_NE(cancelId, 0u);
        // Searched without waiting, because the data change must already be there when the refresh
        // returns.
        const auto calls = callsOf(sink, IoCall::dataChange, transaction);
        ASSERT_EQ(calls.size(), 1u) << transaction;
        ASSERT_EQ(calls[0].items.size(), 5u);
        EXPECT_EQ(calls[0].group, clientGroup);
        EXPECT_EQ(calls[0].items[4].value.cVal, f.flame) << transaction;
        // A refresh is never queued.
        EXPECT_EQ(g.async->Cancel2(cancelId), E_FAIL);
    }
    EXPECT_EQ(g.async->Refresh2(static_cast<OPCDATASOURCE>(3), 30, &cancelId), E_INVALIDARG);
    g.setActive(FALSE);
    // A refresh covers the active items only, and an inactive group has none to send, so the call
    // fails.
    EXPECT_EQ(g.async->Refresh2(OPC_DS_DEVICE, 31, &cancelId), E_FAIL);
}

// One held completion keeps the rest in the queue, where the client changes them.
TEST_F(GroupIo, queuedRequestsAreCancelledOrDropped)
{
    Group& a = addGroup(L"a", {L"Pump1.Speed", L"Boiler.Level", L"Boiler.Burner.Flame"});
    Group& b = addGroup(L"b", {L"Pump1.Speed"});
    Group& c = addGroup(L"c", {L"Pump1.Speed"});
    Group& d = addGroup(L"d", {L"Boiler.Burner.Flame"});
    IoSink& sink = newSink();
    for (Group* g : {&a, &b, &c, &d})
        g->advise(sink);

    // The worker takes transaction 21 and stays in the sink with it. What follows therefore
    // remains queued until the release and can still be cancelled, trimmed or dropped.
    sink.holdNextCompletion();
    const Group::Queued first = a.readAsync({a.handles[0]}, 21);
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_TRUE(sink.waitHeld(10s));

    // Asks for Level alone. Once that item is removed nothing is left of the request, and it goes
    // without a completion. Transaction 24 loses only one of its three items and completes with
    // the other two.
    const Group::Queued onlyLevel = a.readAsync({a.handles[1]}, 22);
    const Group::Queued cancelled = a.writeAsync({a.handles[2]}, {i4(7)}, 23);
    const Group::Queued three = a.readAsync(a.handles, 24);
    ASSERT_EQ(three.hr, S_OK);
    HRESULT* errors = nullptr;
    ASSERT_EQ(a.items->RemoveItems(1, &a.handles[1], &errors), S_OK);
    ::CoTaskMemFree(errors);

    EXPECT_EQ(a.async->Cancel2(cancelled.cancelId), S_OK);
    EXPECT_EQ(a.async->Cancel2(first.cancelId), E_FAIL) << "already taken by the worker";
    // A cancel id counts only in the group that made the request, even though both groups share
    // one server object and one sink.
    EXPECT_EQ(b.async->Cancel2(three.cancelId), E_FAIL) << "another group's request";

    // Three more ways to lose a queued request: 25 when its group is removed, 26 when its group
    // becomes inactive and 27 when its sink is unadvised. None of them may produce a call.
    ASSERT_EQ(c.readAsync(c.handles, 25).hr, S_OK);
    EXPECT_EQ(server->RemoveGroup(c.handle, TRUE), S_OK);
    ASSERT_EQ(b.readAsync(b.handles, 26).hr, S_OK);
    b.setActive(FALSE);
    ASSERT_EQ(d.writeAsync(d.handles, {i4(9)}, 27).hr, S_OK);
    ASSERT_EQ(d.point->Unadvise(d.cookie), S_OK);
    const Group::Queued last = a.readAsync({a.handles[0]}, 28);

    sink.release();
    // Queued last, so its completion shows that the worker is through with all the requests before
    // it.
    waitCall(sink, IoCall::readComplete, 28);
    std::vector<std::pair<IoCall::Kind, DWORD>> seen;
    // Data changes are not answers to these requests and may arrive in between, so they are left
    // out of the comparison.
    for (const IoCall& call : sink.calls())
        if (call.kind != IoCall::dataChange)
            seen.emplace_back(call.kind, call.transactionId);
    // The cancelled write is reported after 21, although it was cancelled while 21 was still held.
    // The missing numbers 22, 25, 26 and 27 are the dropped requests.
    EXPECT_EQ(seen, (std::vector<std::pair<IoCall::Kind, DWORD>>{{IoCall::readComplete, 21},
                                                                  {IoCall::cancelComplete, 23},
                                                                  {IoCall::readComplete, 24},
                                                                  {IoCall::readComplete, 28}}));
    const IoCall trimmed = waitCall(sink, IoCall::readComplete, 24);
    ASSERT_EQ(trimmed.items.size(), 2u);
    EXPECT_EQ(trimmed.items[0].clientHandle, 100u);
    EXPECT_EQ(trimmed.items[1].clientHandle, 102u);
    EXPECT_EQ(trimmed.masterError, S_OK);
    EXPECT_EQ(a.async->Cancel2(three.cancelId), E_FAIL) << "done";
    EXPECT_EQ(a.async->Cancel2(last.cancelId), E_FAIL);
    // Neither the cancelled nor the unadvised write reached the leaf.
    EXPECT_EQ(a.read(OPC_DS_DEVICE, {a.handles[2]}).entries[0].value.cVal, 0);
}

// A sink that calls back into the server from inside its callbacks.
TEST_F(GroupIo, aReentrantSinkCallsTheGroupFromItsCallbacks)
{
    Group& g = addGroup(L"reentrant", {L"Pump1.Speed", L"Boiler.Level"});
    IoSink& sink = newSink();
    g.advise(sink);
    ComPtr<IOPCSyncIO2> sync = g.sync;
    ComPtr<IOPCAsyncIO3> async = g.async;
    std::vector<OPCHANDLE> handles = g.handles;
    // Atomic because the callbacks run on COM's threads while the test's own thread reads the
    // count.
    std::atomic<int> inner{0};
    sink.onCall = [&](const IoCall& call) {
        // Transaction 42 is the read started from the callback below; it must not set off further
        // calls.
        if (call.transactionId != 41 && call.transactionId != 43)
            return;
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        // The server is still waiting for this callback to return. If it kept a lock on the group
        // meanwhile, this read would never come back.
        if (sync->Read(OPC_DS_DEVICE, 2, handles.data(), &states, &errors) == S_OK)
            ++inner;
        if (states) {
            ::VariantClear(&states[0].vDataValue);
            ::VariantClear(&states[1].vDataValue);
        }
        ::CoTaskMemFree(states);
        ::CoTaskMemFree(errors);
        DWORD cancelId = 0;
        errors = nullptr;
        if (call.transactionId == 41 && async->Read(2, handles.data(), 42, &cancelId, &errors) == S_OK)
            ++inner;
        ::CoTaskMemFree(errors);
    };
    ASSERT_EQ(g.readAsync(g.handles, 41).hr, S_OK);
    EXPECT_EQ(waitCall(sink, IoCall::readComplete, 42).items.size(), 2u);
    DWORD cancelId = 0;
    // This refresh calls the sink before it returns, so here the sink's read runs nested inside a
    // call from the test.
    ASSERT_EQ(g.async->Refresh2(OPC_DS_DEVICE, 43, &cancelId), S_OK);
    EXPECT_EQ(callsOf(sink, IoCall::dataChange, 43).size(), 1u);
    // A synchronous read in 41 and another in 43, and the asynchronous read that 41 queued, make
    // three.
    EXPECT_EQ(inner, 3);
    // The sink outlives this test, but the function refers to local variables, so it must not stay
    // in place.
    sink.onCall = nullptr;
}

} // namespace
