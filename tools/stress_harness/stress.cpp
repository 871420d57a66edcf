// The stress harness's Windows side (tools/stress runs it in the build's prefix beside a Ferrox).
//   stress.exe operator SECONDS                 adds and deletes nodes and tags through Ferrox's window
//   stress.exe driver CLIENTS SECONDS OUTDIR   keeps CLIENTS client processes running for SECONDS
//                                              (each for a minute, then a new one), ends one in
//                                              ten of them in the middle of its work, and prints
//                                              the figures of all of them
//   stress.exe client SECONDS OUTDIR INDEX     loops over a client's whole life with Ferrox
// Every call of a client is timed; one past its deadline (10 s) writes OUTDIR\stuck_PID.txt, and
// the driver then prints "STUCK" lines (the pids of the client and of ferrox.exe) and exits 3,
// leaving both running for their stacks. Exit 4: ferrox.exe went away.

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrox/shell/server_identity.h"
#include "fxl/com_ptr.h"
#include "fxl/lexical_cast.h"
#include "fxl/os/win32/processes.h"
#include "idl/opc_error.h"
#include "idl/opcda.h"
#include "resources/ferrox_resource.h"
#include "tools/opc_client/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fxl::ComPtr;

// Puts a COM server under load from many processes at once and collects how long its calls took
// and how they failed. A client runs session() after session(); the calls it measures go through
// Client::call(), which feeds Figures and arms the watchdog thread with this deadline. The driver
// shares no memory with its clients: it learns of them by exit codes and by files in outDir,
// stuck_*.txt while they run and figures_*.txt at the end, so that directory must hold neither
// when a run begins. The operator works apart from both and drives the server's window by window
// messages.
constexpr auto callDeadline = 10s;
// Call times in buckets 2 % wide, from 1 microsecond up.
constexpr double bucketGrowth = 1.02;

// The logarithm to base 1.02, cut to a whole number, plus one, which leaves bucket 0 for what took
// less than 1 microsecond. 1 us gives bucket 1; 100 us gives 232.55, so bucket 233.
int bucketOf(double microseconds)
{
    return microseconds < 1 ? 0 : static_cast<int>(std::log(microseconds) / std::log(bucketGrowth)) + 1;
}

// Gives the lower edge of a bucket, so a figure made from it is up to 2 % below the real time:
// bucket 233 gives about 98.9 us for the 100 us that went in. Bucket 0 has no logarithmic edge and
// stands for 0.5 us.
double microsecondsOf(int bucket)
{
    return bucket == 0 ? 0.5 : std::pow(bucketGrowth, bucket - 1);
}

// What one process (or all of them) saw.
struct Figures {
    std::map<std::string, long> calls;
    // Keyed by call name and HRESULT together, so the same failure of two different calls is
    // counted apart.
    std::map<std::pair<std::string, HRESULT>, long> errors;
    // Bucket number to number of calls. percentile() relies on the map's ascending order.
    std::map<int, long> histogram;
    // Kept exactly beside the histogram, whose buckets would only give it to within 2 %.
    double maxMicroseconds = 0;
    std::string slowest;

    // Writes one record per line, a kind word and its fields split by blanks, which read() takes
    // apart with >>. So a call name must not hold a blank, and an empty slowest is written as "-"
    // to keep the number of fields. E_NOINTERFACE seen twice from Advise becomes "error Advise
    // 80004002 2".
    void write(const std::wstring& path) const
    {
        std::ofstream out(std::string(path.begin(), path.end()));
        for (const auto& [name, n] : calls)
            out << "calls " << name << " " << n << "\n";
        for (const auto& [key, n] : errors)
            out << "error " << key.first << " " << std::hex << static_cast<unsigned long>(key.second) << std::dec << " "
                << n << "\n";
        for (const auto& [b, n] : histogram)
            out << "bucket " << b << " " << n << "\n";
        out << "max " << maxMicroseconds << " " << (slowest.empty() ? "-" : slowest) << "\n";
    }

    // Adds the file's figures to those already held instead of replacing them, so one object can
    // take in file after file: counts are summed and the larger maximum stays with its name.
    // Returns false only when the file cannot be opened; an unknown kind word is passed over.
    bool read(const std::wstring& path)
    {
        std::ifstream in(std::string(path.begin(), path.end()));
        if (!in)
            return false;
        std::string kind;
        while (in >> kind) {
            if (kind == "calls") {
                std::string name;
                long n = 0;
                in >> name >> n;
                calls[name] += n;
            } else if (kind == "error") {
                std::string name;
                // Read as unsigned because a failure HRESULT has its top bit set: 80004002 does
                // not fit a signed 32-bit long, and the extraction would fail.
                unsigned long hr = 0;
                long n = 0;
                in >> name >> std::hex >> hr >> std::dec >> n;
                errors[{name, static_cast<HRESULT>(hr)}] += n;
            } else if (kind == "bucket") {
                int b = 0;
                long n = 0;
                in >> b >> n;
                histogram[b] += n;
            } else if (kind == "max") {
                double m = 0;
                std::string name;
                in >> m >> name;
                // A process that made no calls wrote "0 -"; as 0 is not greater than the maximum
                // here, its "-" cannot become the slowest name.
                if (m > maxMicroseconds) {
                    maxMicroseconds = m;
                    slowest = name;
                }
            }
        }
        return true;
    }

    // Walks the buckets upward until the share p of the calls is covered and returns that bucket's
    // lower edge. With 5 calls in bucket 1, 4 in bucket 36 and 1 in bucket 100, p 0.5 needs 5
    // calls and gives 1 us; p 0.99 needs 9.9 and gives about 7.1 us. Without calls the result is
    // 0.
    double percentile(double p) const
    {
        long total = 0;
        for (const auto& [b, n] : histogram)
            total += n;
        long seen = 0;
        for (const auto& [b, n] : histogram) {
            seen += n;
            if (seen >= p * total)
                return microsecondsOf(b);
        }
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------
// The client.

class Client;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The callback object that groupWork() advises on a group. COM calls it on threads of its own
// while the client's thread works, so its state is atomic. It starts with one reference, that of
// session(), and deletes itself with the last Release, so it must be made with new.
class Sink final : public IOPCDataCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IOPCDataCallback)
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCDataCallback*>(this);
        // A pointer handed out by QueryInterface carries a reference that the receiver gives back.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The result of this one atomic decrement decides. Reading refs again could see another
        // thread's change, or an object already deleted.
        const ULONG n = --refs;
        if (n == 0)
            delete this;
        return n;
    }
    // The arrays are in-parameters and stay the caller's; there is nothing to free here.
    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                           FILETIME*, HRESULT*) override
    {
        ++changes;
        return S_OK;
    }
    // Besides counting, drops a server reference when the transaction is the one groupWork()
    // armed. The exchange hands the pointer to exactly one taker: this callback, or groupWork()
    // when its Read failed.
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD transaction, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*,
                                             VARIANT*, WORD*, FILETIME*, HRESULT*) override
    {
        ++completions;
        if (transaction == releaseOn) {
            if (IOPCServer* s = releaseInside.exchange(nullptr))
                s->Release();
            // Set after the Release, because groupWork() polls this flag and gives up its own
            // reference as soon as it sees it.
            releasedInside = true;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override
    {
        ++completions;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD, OPCHANDLE) override
    {
        ++completions;
        return S_OK;
    }

    std::atomic<ULONG> refs{1};
    std::atomic<long> changes{0};
    std::atomic<long> completions{0};
    // Released from inside the read completion of this transaction.
    std::atomic<IOPCServer*> releaseInside{nullptr};
    // The ordinary reads use transactions 10 and 13, so only the read with 99 matches once this is
    // armed.
    std::atomic<DWORD> releaseOn{0};
    // Once true, the session's server pointer has been given up: session() must neither use nor
    // release it again.
    std::atomic<bool> releasedInside{false};
};
#pragma GCC diagnostic pop

// One client process's work: run() repeats sessions on the constructing thread while a second
// thread watches how long the current call has been going.
class Client {
public:
    // The seed comes from the index, so clients with different indexes pause differently and the
    // same index repeats its sequence. The thread starts in the body, when the members that
    // watch() reads are already built.
    Client(std::wstring outDir, int index)
        : outDir_(std::move(outDir)), index_(index), random_(static_cast<unsigned>(index) * 7919u)
    {
        watchdog_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    ~Client()
    {
        // watch() looks at the request only between its sleeps, so the join can take about 200 ms.
        watchdog_.request_stop();
        watchdog_.join();
    }

    // The end time is checked only between sessions, so the last one runs past it. The figures are
    // written after that, in one go: a process ended early leaves no figures file.
    void run(Clock::time_point end)
    {
        const GUID clsid = fxl::lexicalCast<GUID>(std::wstring(ferrox::serverClsid));
        int round = 0;
        while (Clock::now() < end)
            session(clsid, ++round);
        std::lock_guard lock(lock_);
        // Process ids come back during a run: the client's index names its figures.
        figures_.write(outDir_ + L"\\figures_" + std::to_wstring(index_) + L".txt");
    }

private:
    // Runs one call under the deadline and counts it.
    HRESULT call(const char* name, const std::function<HRESULT()>& body)
    {
        {
            // Held only while the state that watch() reads is changed. Were it held during body(),
            // the watchdog would wait for the lock and could not report the very call that hangs.
            std::lock_guard lock(lock_);
            // Only the pointer is kept, so the name has to outlive the call; the callers pass
            // string literals.
            current_ = name;
            started_ = Clock::now();
            running_ = true;
        }
        const HRESULT hr = body();
        // Taken before the lock, so waiting for the watchdog is not counted as time of the call.
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - started_).count();
        std::lock_guard lock(lock_);
        running_ = false;
        ++figures_.calls[name];
        if (FAILED(hr))
            ++figures_.errors[{name, hr}];
        ++figures_.histogram[bucketOf(took)];
        if (took > figures_.maxMicroseconds) {
            figures_.maxMicroseconds = took;
            figures_.slowest = name;
        }
        return hr;
    }

    // Looks every 200 ms, so a hanging call is noticed up to about that long after the deadline.
    // It only writes the file; the call is not broken off, and the driver acts on the file.
    void watch(std::stop_token stop)
    {
        // Lets one file be written per process. Without it the same hanging call would be reported
        // again at each look.
        bool told = false;
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(200ms);
            std::lock_guard lock(lock_);
            if (running_ && !told && Clock::now() - started_ > callDeadline) {
                told = true;
                std::ofstream out(std::string(outDir_.begin(), outDir_.end()) + "\\stuck_" +
                                  std::to_string(::GetCurrentProcessId()) + ".txt");
                out << current_ << " pid " << ::GetCurrentProcessId() << " thread " << mainThread_ << "\n";
            }
        }
    }

    // One client life: connect, status, group, the work on it, then removal and release. When the
    // server reference was given up in groupWork(), the steps that need the server are left out.
    // Failures are counted by call() and end the session early only when there is no connection.
    void session(const GUID& clsid, int round)
    {
        IOPCServer* server = nullptr;
        if (FAILED(call("connect", [&] {
                return ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                          reinterpret_cast<void**>(&server));
            }))) {
            // Keeps a failing connect from turning run() into a busy loop that floods the figures.
            std::this_thread::sleep_for(200ms);
            return;
        }
        call("GetStatus", [&] {
            OPCSERVERSTATUS* status = nullptr;
            const HRESULT hr = server->GetStatus(&status);
            // The vendor string is an allocation of its own inside the structure, so it is freed
            // first.
            if (status) {
                ::CoTaskMemFree(status->szVendorInfo);
                ::CoTaskMemFree(status);
            }
            return hr;
        });
        // Created with one reference, released at the end of this method; an Advise that succeeds
        // holds its own.
        auto* sink = new Sink;
        OPCHANDLE groupHandle = 0;
        ComPtr<IOPCItemMgt> items;
        // The process id and the round keep the names of parallel clients and of successive
        // sessions apart.
        const std::wstring groupName = L"stress" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(round);
        const HRESULT added = call("AddGroup", [&] {
            DWORD revised = 0;
            return server->AddGroup(groupName.c_str(), TRUE, 200, 1, nullptr, nullptr, 0, &groupHandle, &revised,
                                    IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(items.put()));
        });
        // Rounds count from 1, so this takes rounds 3, 13, 23 and so on.
        const bool releaseInCallback = round % 10 == 3;
        if (SUCCEEDED(added) && items)
            groupWork(*server, items, *sink, releaseInCallback, round);
        if (SUCCEEDED(added) && !sink->releasedInside) {
            // Our group interface goes before the group is removed, so that the client holds
            // nothing of it during RemoveGroup.
            items.reset();
            call("RemoveGroup", [&] { return server->RemoveGroup(groupHandle, TRUE); });
        }
        // Does nothing after the branch above; after a release in the callback it lets go of the
        // group, which must not go through the dead server pointer.
        items.reset();
        if (!sink->releasedInside)
            call("Release", [&] {
                server->Release();
                return S_OK;
            });
        sink->Release();
    }

    // Runs the calls on one group in a fixed order. Synchronous, asynchronous and deadband calls
    // are skipped silently when their interface is missing, while a missing connection point
    // container, ItemIO, browse or properties interface is counted as E_NOINTERFACE. On return the
    // sink is unadvised, or the server reference is gone and sink.releasedInside tells session()
    // so.
    void groupWork(IOPCServer& server, ComPtr<IOPCItemMgt>& items, Sink& sink, bool releaseInCallback, int round)
    {
        std::vector<std::wstring> ids{L"Simulation.Long", L"Simulation.Double", L"Pump1.Pressure", L"Pump1.Setpoint"};
        std::vector<OPCITEMDEF> defs(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            defs[i] = OPCITEMDEF{};
            // Points into ids, which therefore must not change until AddItems has returned. The
            // cast is needed because the structure's field is not const.
            defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
            defs[i].bActive = TRUE;
            defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
        }
        std::vector<OPCHANDLE> handles;
        call("AddItems", [&] {
            OPCITEMRESULT* results = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
            // Items are accepted or refused one by one, so the handles list may be shorter than
            // ids and its positions may shift. The blob belongs to the client whatever the item's
            // result.
            for (std::size_t i = 0; results && errors && i < defs.size(); ++i) {
                if (SUCCEEDED(errors[i]))
                    handles.push_back(results[i].hServer);
                ::CoTaskMemFree(results[i].pBlob);
            }
            ::CoTaskMemFree(results);
            ::CoTaskMemFree(errors);
            return hr;
        });
        // The later calls index handles and compute n - 1, so they need at least one item.
        if (handles.empty())
            return;
        const DWORD n = static_cast<DWORD>(handles.size());
        ComPtr<IConnectionPoint> point;
        // Stays 0 when advising failed, which is how the end of this method knows there is nothing
        // to unadvise.
        DWORD cookie = 0;
        call("Advise", [&] {
            auto container = ComPtr<IConnectionPointContainer>::queryFrom(items.raw());
            if (!container)
                return E_NOINTERFACE;
            HRESULT hr = container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
            return FAILED(hr) ? hr : point->Advise(&sink, &cookie);
        });
        auto sync = ComPtr<IOPCSyncIO>::queryFrom(items.raw());
        auto async = ComPtr<IOPCAsyncIO2>::queryFrom(items.raw());
        if (sync) {
            call("SyncIO.Read", [&] {
                OPCITEMSTATE* states = nullptr;
                HRESULT* errors = nullptr;
                const HRESULT hr = sync->Read(OPC_DS_DEVICE, n, handles.data(), &states, &errors);
                for (DWORD i = 0; states && i < n; ++i)
                    ::VariantClear(&states[i].vDataValue);
                ::CoTaskMemFree(states);
                ::CoTaskMemFree(errors);
                return hr;
            });
            call("SyncIO.Write", [&] {
                VARIANT v;
                ::VariantInit(&v);
                v.vt = VT_R8;
                v.dblVal = round;
                HRESULT* errors = nullptr;
                // Takes the second handle, or the first when it is the only one: n = 4 gives index
                // 1, n = 1 gives index 0.
                const HRESULT hr = sync->Write(1, &handles[std::min<DWORD>(1, n - 1)], &v, &errors);
                ::CoTaskMemFree(errors);
                return hr;
            });
        }
        if (async) {
            // Overwritten by each asynchronous call below, so Cancel2 gets the id of the latest
            // one, the read with transaction 13.
            DWORD cancelId = 0;
            call("AsyncIO2.Read", [&] {
                HRESULT* errors = nullptr;
                const HRESULT hr = async->Read(n, handles.data(), 10, &cancelId, &errors);
                ::CoTaskMemFree(errors);
                return hr;
            });
            call("AsyncIO2.Write", [&] {
                VARIANT v;
                ::VariantInit(&v);
                v.vt = VT_I4;
                v.lVal = round;
                HRESULT* errors = nullptr;
                const HRESULT hr = async->Write(1, handles.data(), &v, 11, &cancelId, &errors);
                ::CoTaskMemFree(errors);
                return hr;
            });
            call("AsyncIO2.Refresh2", [&] { return async->Refresh2(OPC_DS_CACHE, 12, &cancelId); });
            call("AsyncIO2.Read", [&] {
                HRESULT* errors = nullptr;
                const HRESULT hr = async->Read(n, handles.data(), 13, &cancelId, &errors);
                ::CoTaskMemFree(errors);
                return hr;
            });
            // Races with the completion of that read. Whichever wins, the session goes on; a
            // failed cancel only shows in the error counts.
            const HRESULT cancelled = call("AsyncIO2.Cancel2", [&] { return async->Cancel2(cancelId); });
            (void)cancelled;
        }
        if (auto deadband = ComPtr<IOPCItemDeadbandMgt>::queryFrom(items.raw())) {
            // One entry per handle, as the call takes two arrays of n elements.
            std::vector<FLOAT> bands(n, 5.0f);
            call("SetItemDeadband", [&] {
                HRESULT* errors = nullptr;
                const HRESULT hr = deadband->SetItemDeadband(n, handles.data(), bands.data(), &errors);
                ::CoTaskMemFree(errors);
                return hr;
            });
            call("GetItemDeadband", [&] {
                FLOAT* got = nullptr;
                HRESULT* errors = nullptr;
                const HRESULT hr = deadband->GetItemDeadband(n, handles.data(), &got, &errors);
                ::CoTaskMemFree(got);
                ::CoTaskMemFree(errors);
                return hr;
            });
            call("ClearItemDeadband", [&] {
                HRESULT* errors = nullptr;
                const HRESULT hr = deadband->ClearItemDeadband(n, handles.data(), &errors);
                ::CoTaskMemFree(errors);
                return hr;
            });
        }
        // Reads by item id through the server object, so it needs no group and asks for all of
        // ids, including those AddItems refused.
        call("ItemIO.Read", [&] {
            auto io = ComPtr<IOPCItemIO>::queryFrom(&server);
            if (!io)
                return E_NOINTERFACE;
            std::vector<LPCWSTR> names;
            for (const auto& id : ids)
                names.push_back(id.c_str());
            // An age of 0 accepts no cached value, so the server has to read afresh.
            std::vector<DWORD> ages(ids.size(), 0);
            VARIANT* values = nullptr;
            WORD* qualities = nullptr;
            FILETIME* times = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = io->Read(static_cast<DWORD>(ids.size()), names.data(), ages.data(), &values, &qualities,
                                        &times, &errors);
            for (std::size_t i = 0; values && i < ids.size(); ++i)
                ::VariantClear(&values[i]);
            ::CoTaskMemFree(values);
            ::CoTaskMemFree(qualities);
            ::CoTaskMemFree(times);
            ::CoTaskMemFree(errors);
            return hr;
        });
        // The whole walk is one timed call. Names are fetched one at a time, so its time grows
        // with the number of items, and the deadline covers all of it.
        call("Browse", [&] {
            auto browse = ComPtr<IOPCBrowseServerAddressSpace>::queryFrom(&server);
            if (!browse)
                return E_NOINTERFACE;
            ComPtr<IEnumString> names;
            const HRESULT hr = browse->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, names.put());
            LPOLESTR name = nullptr;
            ULONG fetched = 0;
            while (names && names->Next(1, &name, &fetched) == S_OK && fetched == 1)
                ::CoTaskMemFree(name);
            return hr;
        });
        call("GetItemProperties", [&] {
            auto properties = ComPtr<IOPCItemProperties>::queryFrom(&server);
            if (!properties)
                return E_NOINTERFACE;
            DWORD ids3[] = {1, 2, 3};
            VARIANT* values = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = properties->GetItemProperties(const_cast<LPWSTR>(L"Simulation.Long"), 3, ids3, &values, &errors);
            for (DWORD i = 0; values && i < 3; ++i)
                ::VariantClear(&values[i]);
            ::CoTaskMemFree(values);
            ::CoTaskMemFree(errors);
            return hr;
        });
        // Pauses for 0 to 299 ms with the callback still advised, so that the teardown meets the
        // group at varying points of its 200 ms update rate.
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 300));
        if (releaseInCallback && async) {
            // The last reference to the server object goes inside a read completion.
            server.AddRef();
            // Both fields are set before the Read is issued, as its completion can arrive on
            // another thread before Read itself returns.
            sink.releaseOn = 99;
            sink.releaseInside = &server;
            // Two references are in play: the one added above, which the callback drops, and the
            // session's own, dropped here once the flag is seen. After success the server pointer
            // is dead for this method and for session().
            call("ReleaseInCallback", [&] {
                DWORD cancelId = 0;
                HRESULT* errors = nullptr;
                HRESULT hr = async->Read(n, handles.data(), 99, &cancelId, &errors);
                ::CoTaskMemFree(errors);
                // No completion will come, so the added reference is taken back and released here.
                // The flag stays false, and session() then removes the group and releases the
                // server as usual.
                if (FAILED(hr)) {
                    if (IOPCServer* s = sink.releaseInside.exchange(nullptr))
                        s->Release();
                    return hr;
                }
                // Has no limit of its own. It runs inside call(), so a completion that does not
                // come is reported by the watchdog like a hanging call.
                while (!sink.releasedInside)
                    std::this_thread::sleep_for(5ms);
                // Ours was the other reference: the server object goes with this one.
                server.Release();
                return S_OK;
            });
            // The group outlives its server object; it is let go below.
        }
        // Unadvises before the connection point and the group go, which ends the callbacks and
        // lets the server drop its reference to the sink. After a release in the callback this is
        // skipped.
        if (point && cookie && !sink.releasedInside)
            call("Unadvise", [&] { return point->Unadvise(cookie); });
        point.reset();
    }

    std::wstring outDir_;
    int index_;
    std::minstd_rand random_;
    // Guards current_, started_ and running_ between the client's thread and the watchdog.
    std::mutex lock_;
    Figures figures_;
    const char* current_ = "";
    Clock::time_point started_;
    bool running_ = false;
    // Taken from the constructing thread, so a Client must be built on the thread that calls
    // run(); otherwise the stuck file would name the wrong one.
    DWORD mainThread_ = ::GetCurrentThreadId();
    // Declared last, so that the thread is gone before the members it reads are destroyed.
    std::jthread watchdog_;
};

// ---------------------------------------------------------------------------------------------
// The driver.

std::vector<std::wstring> filesIn(const std::wstring& dir, const std::wstring& pattern)
{
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\" + pattern).c_str(), &data);
    // Also the result when nothing matches, which is the normal case for the stuck files; the
    // caller gets an empty list.
    if (find == INVALID_HANDLE_VALUE)
        return files;
    // The first match came with FindFirstFileW, so it is stored before the next is asked for.
    do
        files.push_back(dir + L"\\" + data.cFileName);
    while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return files;
}

struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
    int index = 0;
    // The maximum means that the process is left to end by itself.
    Clock::time_point killAt = Clock::time_point::max();
};

// Keeps the number of clients up until the time is over, then waits for the last ones and merges
// their figures. Returns 0 when all went well, 2 without a single server process, 3 for a stuck
// call, 4 when the server ended, and 5 when only clients failed.
int drive(int clients, int seconds, const std::wstring& outDir)
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const auto ferroxPids = fxl::os::win32::processesNamed(L"ferrox.exe");
    if (ferroxPids.size() != 1) {
        std::printf("no single ferrox.exe runs (%zu)\n", ferroxPids.size());
        return 2;
    }
    const DWORD ferrox = ferroxPids.front();
    // SYNCHRONIZE is all that waiting needs. Without a handle the check for the server's end is
    // skipped.
    HANDLE ferroxProcess = ::OpenProcess(SYNCHRONIZE, FALSE, ferrox);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    // A fixed seed, so the sequence of delays before a kill is the same in each run.
    std::minstd_rand random(12345);
    std::vector<Child> running;
    int started = 0;
    int killed = 0;
    int crashed = 0;
    auto launch = [&] {
        // Cut to whole seconds: with 2.9 s left a client gets 2 s, and with less than 2 s none is
        // started. In a run of 90 s the first clients live 60 s and their successors about 29 s.
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count());
        if (left < 2)
            return;
        // A client process loops for a minute (or what is left of the run) and another takes its
        // place, so that over the run every tenth of them can be ended in the middle.
        const int life = std::min(left, 60);
        // A string of its own, as CreateProcessW may write into the command line. The last
        // argument is the number of clients started so far, which makes the names of the figures
        // files unique.
        std::wstring line = L"\"" + std::wstring(self) + L"\" client " + std::to_wstring(life) + L" \"" + outDir +
                            L"\" " + std::to_wstring(started);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return;
        ::CloseHandle(pi.hThread);
        Child c{pi.hProcess, pi.dwProcessId, started, Clock::time_point::max()};
        // One in ten is ended in the middle of its work.
        if (started % 10 == 9)
            c.killAt = Clock::now() + std::chrono::milliseconds(3000 + random() % 40000);
        ++started;
        running.push_back(c);
    };
    for (int i = 0; i < clients; ++i)
        launch();
    int rc = 0;
    auto lastReport = Clock::now();
    while (!running.empty()) {
        std::this_thread::sleep_for(100ms);
        for (auto it = running.begin(); it != running.end();) {
            if (Clock::now() >= it->killAt) {
                ::TerminateProcess(it->process, 9);
                ++killed;
                // Disarms the kill, so it is not repeated or counted twice while the process is
                // still going down.
                it->killAt = Clock::time_point::max();
            }
            if (::WaitForSingleObject(it->process, 0) == WAIT_OBJECT_0) {
                DWORD code = 0;
                ::GetExitCodeProcess(it->process, &code);
                // 9 is the exit code given by TerminateProcess above, so only clients that failed
                // by themselves count here, including one that could not start COM.
                if (code != 0 && code != 9)
                    ++crashed;
                ::CloseHandle(it->process);
                it = running.erase(it);
                if (Clock::now() < end)
                    launch();
            } else {
                ++it;
            }
        }
        // Returns at once, without the merged figures and without ending a client. The files count
        // whichever run wrote them.
        const auto stuck = filesIn(outDir, L"stuck_*.txt");
        if (!stuck.empty()) {
            for (const auto& f : stuck) {
                std::ifstream in(std::string(f.begin(), f.end()));
                std::string what;
                std::getline(in, what);
                std::printf("STUCK %s\n", what.c_str());
            }
            std::printf("STUCK ferrox pid %lu\n", ferrox);
            std::fflush(stdout);
            return 3;
        }
        if (ferroxProcess && ::WaitForSingleObject(ferroxProcess, 0) == WAIT_OBJECT_0) {
            std::printf("ferrox.exe ended during the run\n");
            rc = 4;
            // Leaves the loop with clients still running; they are ended below, are not counted as
            // killed and leave no figures.
            break;
        }
        if (Clock::now() - lastReport > 60s) {
            lastReport = Clock::now();
            std::printf("%lld s: %d clients started, %d killed, %zu running\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                        started, killed, running.size());
            std::fflush(stdout);
        }
    }
    // Finds something only after the break above, since the loop otherwise ends with an empty
    // list.
    for (auto& c : running) {
        ::TerminateProcess(c.process, 9);
        ::CloseHandle(c.process);
    }
    Figures all;
    int reports = 0;
    // Clients that were ended early wrote no file, so reports is normally below the number started
    // and the sums leave their calls out.
    for (const auto& f : filesIn(outDir, L"figures_*.txt"))
        reports += all.read(f) ? 1 : 0;
    long calls = 0;
    long errors = 0;
    for (const auto& [name, n] : all.calls)
        calls += n;
    for (const auto& [key, n] : all.errors)
        errors += n;
    std::printf("clients %d (killed %d, failed to run %d, reports %d), seconds %d\n", started, killed, crashed, reports,
                seconds);
    std::printf("calls %ld, errors %ld\n", calls, errors);
    for (const auto& [name, n] : all.calls)
        std::printf("  %-20s %ld\n", name.c_str(), n);
    std::printf("errors by call and HRESULT\n");
    for (const auto& [key, n] : all.errors)
        std::printf("  %-20s 0x%08lX %ld\n", key.first.c_str(), static_cast<unsigned long>(key.second), n);
    std::printf("call time p50 %.0f us, p99 %.0f us, max %.0f us (%s)\n", all.percentile(0.5), all.percentile(0.99),
                all.maxMicroseconds, all.slowest.c_str());
    // Failed clients give 5 only when nothing else was found: a 4 from the loop is kept.
    if (crashed)
        rc = rc ? rc : 5;
    return rc;
}


// ---------------------------------------------------------------------------------------------
// The operator: adds nodes and series of tags and deletes them again through Ferrox's window, as
// the context menu and its dialogs do.

struct WindowOf {
    DWORD pid;
    std::function<bool(HWND)> match;
    HWND found = nullptr;
};

// Returns the first top-level window of the process that match accepts, or null. match runs inside
// the enumeration, once per window of that process until one fits.
HWND findWindowOf(DWORD pid, std::function<bool(HWND)> match)
{
    WindowOf search{pid, std::move(match)};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto& s = *reinterpret_cast<WindowOf*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            if (owner != s.pid || !s.match(hwnd))
                return TRUE;
            s.found = hwnd;
            // Stops the enumeration, so the first match is kept.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Cuts the title at 255 characters. For a window of another process the system returns the stored
// caption without sending it a message, so a hanging window cannot block this.
std::wstring titleOf(HWND hwnd)
{
    wchar_t text[256] = {};
    ::GetWindowTextW(hwnd, text, 256);
    return text;
}

// #32770 is the window class of dialogs and of message boxes alike, so callers tell them apart by
// title.
bool isDialog(HWND hwnd)
{
    wchar_t name[16] = {};
    ::GetClassNameW(hwnd, name, 16);
    return ::IsWindowVisible(hwnd) && std::wstring(name) == L"#32770";
}

// Looks every 20 ms until a visible dialog has exactly this caption; null when the limit passes
// first.
HWND waitForDialog(DWORD pid, const std::wstring& caption, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (HWND d = findWindowOf(pid, [&](HWND h) { return isDialog(h) && titleOf(h) == caption; }))
            return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// One edit after another for `seconds`; prints what it did and exits 3 when a dialog did not
// come or go within 10 s (the window hangs).
int operate(int seconds)
{
    const auto pids = fxl::os::win32::processesNamed(L"ferrox.exe");
    if (pids.size() != 1) {
        std::printf("operator: no single ferrox.exe runs\n");
        return 2;
    }
    const DWORD pid = pids.front();
    // Message boxes carry the same title, so the tree control is what marks the main window.
    HWND window = findWindowOf(pid, [](HWND h) {
        return titleOf(h).rfind(L"Korvex.OPC", 0) == 0 && ::GetDlgItem(h, IDC_TREE) != nullptr;
    });
    if (!window) {
        std::printf("operator: no window of ferrox.exe\n");
        return 2;
    }
    HWND tree = ::GetDlgItem(window, IDC_TREE);
    const auto limit = std::chrono::seconds(10);
    // Posted, not sent: a command that opens a modal dialog would keep SendMessage from returning
    // until that dialog is closed, and this thread is the one to close it.
    auto command = [&](int id) { ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0); };
    // Sent, so the selection is in place before the command that acts on it is posted. Only item
    // handles cross the process border, no pointers.
    auto select = [&](LPARAM item) { ::SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, item); };
    // Counts a dialog as gone when it is destroyed or merely hidden, and gives it 10 s.
    auto gone = [&](HWND dialog) {
        const auto end = Clock::now() + limit;
        while (::IsWindow(dialog) && ::IsWindowVisible(dialog) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !::IsWindow(dialog) || !::IsWindowVisible(dialog);
    };
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    int nodes = 0, tags = 0, deletions = 0, messages = 0;
    while (Clock::now() < end) {
        // A message box of the window (an error it shows) is answered and counted.
        if (HWND box = findWindowOf(pid, [&](HWND h) { return isDialog(h) && h != window && titleOf(h) == L"Korvex.OPC"; })) {
            ++messages;
            ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            gone(box);
        }
        // Starts each round from the root, since the previous round left the selection wherever
        // the deletion put it.
        select(::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
        command(ID_TREE_ADD_NODE);
        HWND d = waitForDialog(pid, L"Add node", limit);
        if (!d) {
            std::printf("STUCK operator: no Add node dialog within 10 s; pid %lu\n", static_cast<unsigned long>(pid));
            return 3;
        }
        // nodes only goes up during a run, so the names Stress0, Stress1 and so on do not repeat
        // within it.
        const std::wstring name = L"Stress" + std::to_wstring(nodes);
        ::SetDlgItemTextW(d, IDC_NODE_NAME, name.c_str());
        // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that a user's choice would
        // cause is sent by hand afterwards.
        HWND protocol = ::GetDlgItem(d, IDC_NODE_PROTOCOL);
        ::SendMessageW(protocol, CB_SETCURSEL, 2, 0); // an empty node
        ::SendMessageW(d, WM_COMMAND, MAKEWPARAM(IDC_NODE_PROTOCOL, CBN_SELCHANGE), reinterpret_cast<LPARAM>(protocol));
        // Clicks the box for every second node: Stress1, Stress3 and so on.
        if (nodes % 2)
            ::SendMessageW(::GetDlgItem(d, IDC_NODE_SIMULATE), BM_CLICK, 0, 0);
        ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        if (!gone(d)) {
            std::printf("STUCK operator: the Add node dialog stayed; pid %lu\n", static_cast<unsigned long>(pid));
            return 3;
        }
        ++nodes;
        // The new node is selected: a series of tags below it.
        const LPARAM node = ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0);
        command(ID_TREE_ADD_TAGS);
        d = waitForDialog(pid, L"Add tag", limit);
        if (!d) {
            std::printf("STUCK operator: no Add tag dialog within 10 s; pid %lu\n", static_cast<unsigned long>(pid));
            return 3;
        }
        ::SendMessageW(::GetDlgItem(d, IDC_TAG_MULTIPLE), BM_CLICK, 0, 0);
        ::SetDlgItemTextW(d, IDC_TAG_NAME, L"T");
        ::SetDlgItemTextW(d, IDC_TAG_COUNT, L"50");
        ::SetDlgItemTextW(d, IDC_TAG_START, L"1");
        ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        if (!gone(d)) {
            std::printf("STUCK operator: the Add tag dialog stayed; pid %lu\n", static_cast<unsigned long>(pid));
            return 3;
        }
        // Must match the text put into IDC_TAG_COUNT.
        tags += 50;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The delete command works on the selected item, so the node is selected again in case
        // adding the tags moved the selection.
        select(node);
        command(ID_TREE_DELETE);
        // A node with tags goes once its question is answered Yes.
        HWND question = nullptr;
        for (const auto until = Clock::now() + limit; !question && Clock::now() < until;) {
            // The main window's title begins with the same text, so it is excluded by its handle.
            question = findWindowOf(pid, [&](HWND h) { return isDialog(h) && h != window && titleOf(h) == L"Korvex.OPC"; });
            if (!question)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!question) {
            std::printf("STUCK operator: no question before a deletion within 10 s; pid %lu\n",
                        static_cast<unsigned long>(pid));
            return 3;
        }
        ::PostMessageW(question, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
        if (!gone(question)) {
            std::printf("STUCK operator: the question before a deletion stayed; pid %lu\n", static_cast<unsigned long>(pid));
            return 3;
        }
        ++deletions;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("operator: %d nodes with %d tags added and deleted (%d deletions), %d messages answered\n", nodes,
                tags, deletions, messages);
    return 0;
}

} // namespace

// Picks the role by the mode word and the exact number of arguments; anything else prints the
// usage and returns 1.
int wmain(int argc, wchar_t** argv)
{
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"driver" && argc == 5)
        return drive(std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);
    if (mode == L"operator" && argc == 3)
        return operate(std::stoi(argv[2]));
    if (mode == L"client" && argc == 5) {
        // In the multithreaded apartment callbacks arrive on other threads without a message loop.
        // groupWork() depends on that when it sleeps until a completion comes.
        if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            return 1;
        {
            // Lives in a block of its own, so that the client and its thread are gone before COM
            // is shut down.
            Client client(argv[3], std::stoi(argv[4]));
            client.run(Clock::now() + std::chrono::seconds(std::stoi(argv[2])));
        }
        ::CoUninitialize();
        return 0;
    }
    std::fputs("usage: stress.exe driver CLIENTS SECONDS OUTDIR | client SECONDS OUTDIR INDEX | operator SECONDS\n", stderr);
    return 1;
}
