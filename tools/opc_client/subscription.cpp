/*
 * Subscribes to a set of items on an OPC data access server and hands each batch of value changes
 * to a handler. start() creates a group, adds the items with their index in ids as client handle,
 * and advises a sink on the group's connection point. From then on the server calls the sink,
 * which copies the callback arrays into a DataChange and runs the handler under a mutex. stop()
 * takes this down in reverse and then closes the sink, whose mutex makes it wait for a handler
 * call in progress.
 */
#include "tools/opc_client/subscription.h"

#include <objbase.h>
#include <ocidl.h>

#include <atomic>

#include "fxl/os/win32/com/allocator.h"
#include "tools/opc_client/client.h"

namespace opcclient {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class DataSink final : public IOPCDataCallback {
public:
    explicit DataSink(Subscription::Handler handler, std::size_t items) : handler_(std::move(handler)), items_(items) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOPCDataCallback))
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCDataCallback*>(this);
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because refs_ no longer exists after the delete.
        const ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE, HRESULT hrMasterquality, HRESULT hrMastererror,
                                           DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues,
                                           WORD* pwQualities, FILETIME* pftTimeStamps, HRESULT* pErrors) override
    {
        // A C++ exception must not cross the COM boundary, so one from copying or from the handler
        // becomes E_FAIL.
        try {
            DataChange change{dwTransid, hrMasterquality, hrMastererror, {}};
            for (DWORD i = 0; phClientItems && i < dwCount; ++i) {
                // Handles are indexes into ids: with three items 0 to 2 pass, and 3 is skipped.
                if (phClientItems[i] >= items_)
                    continue; // not a handle this client gave
                ItemChange c;
                c.item = phClientItems[i];
                if (pvValues)
                    c.value.copyFrom(&pvValues[i]);
                c.quality = pwQualities ? pwQualities[i] : 0;
                c.time = pftTimeStamps ? pftTimeStamps[i] : FILETIME{};
                c.error = pErrors ? pErrors[i] : S_OK;
                change.items.push_back(std::move(c));
            }
            // Locked only once the batch is built, so close() waits for the handler but not for
            // the copying. The handler must not call stop() on its own subscription, as that would
            // lock this mutex again.
            std::lock_guard<std::mutex> lock(mutex_);
            if (handler_)
                handler_(std::move(change));
        } catch (...) {
            return E_FAIL;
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

    // No handler call starts after this returns, and none is still running.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = nullptr;
    }

private:
    // Starts at one for the creator; start() attaches that reference without adding another.
    std::atomic<ULONG> refs_{1};
    Subscription::Handler handler_;
    std::size_t items_;
    std::mutex mutex_;
};
#pragma GCC diagnostic pop

void check(HRESULT hr, const char* what)
{
    // Success codes such as S_FALSE pass, so AddItems may reject single items without a throw
    // here.
    if (FAILED(hr))
        throw Failure(what, hr);
}

} // namespace

void Subscription::start(IOPCServer& server, const std::vector<std::wstring>& ids, DWORD rate, float deadband,
                         bool useDeadband, Handler handler)
{
    stop();
    // attach() takes over a reference, so one is added first and the caller keeps its own.
    server.AddRef();
    server_ = fxl::ComPtr<IOPCServer>::attach(&server);
    FLOAT band = deadband;
    check(server.AddGroup(L"", TRUE, rate, 1, nullptr, useDeadband ? &band : nullptr, 0, &groupHandle_, &revisedRate_,
                          IID_IOPCItemMgt, group_.put()),
          "IOPCServer::AddGroup");
    auto items = fxl::ComPtr<IOPCItemMgt>::queryFrom(group_.raw());
    if (!items)
        throw Failure("QueryInterface IOPCItemMgt", E_NOINTERFACE);

    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        defs[i].szAccessPath = const_cast<LPWSTR>(L"");
        defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(i);
        defs[i].vtRequestedDataType = VT_EMPTY;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    fxl::os::win32::com::TaskMem<OPCITEMRESULT> ownResults(results);
    fxl::os::win32::com::TaskMem<HRESULT> ownErrors(errors);
    // Each blob is a separate allocation that the array's owner doesn't free. This runs before the
    // check so that a throw leaks nothing.
    for (std::size_t i = 0; results && i < ids.size(); ++i)
        ::CoTaskMemFree(results[i].pBlob);
    check(hr, "IOPCItemMgt::AddItems");
    addErrors_.assign(ids.size(), S_OK);
    for (std::size_t i = 0; errors && i < ids.size(); ++i)
        addErrors_[i] = errors[i];

    auto container = fxl::ComPtr<IConnectionPointContainer>::queryFrom(group_.raw());
    if (!container)
        throw Failure("QueryInterface IConnectionPointContainer", E_NOINTERFACE);
    check(container->FindConnectionPoint(IID_IOPCDataCallback, point_.put()), "FindConnectionPoint IOPCDataCallback");
    sink_ = fxl::ComPtr<IOPCDataCallback>::attach(new DataSink(std::move(handler), ids.size()));
    check(point_->Advise(sink_.raw(), &cookie_), "IConnectionPoint::Advise");
}

void Subscription::stop() noexcept
{
    if (point_ && cookie_)
        point_->Unadvise(cookie_);
    cookie_ = 0;
    point_.reset();
    group_.reset();
    // Our group pointer is released first because FALSE asks for an unforced removal, which
    // respects outstanding references.
    if (server_ && groupHandle_)
        server_->RemoveGroup(groupHandle_, FALSE);
    groupHandle_ = 0;
    server_.reset();
    // A call that had begun before the unadvise may still run: it ends before this returns.
    if (sink_)
        static_cast<DataSink*>(sink_.raw())->close();
    sink_.reset();
}

} // namespace opcclient
