#pragma once
// A client's IOPCDataCallback sink that records every OnDataChange, for tests in and across
// processes. It lives on the test's stack; `onChange` runs inside the callback when set.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "fxl/os/win32/com/variant.h"
#include "idl/opcda.h"

namespace fxtest {

struct ItemChange {
    OPCHANDLE clientHandle = 0;
    fxl::os::win32::com::Variant value;
    WORD quality = 0;
    FILETIME timeStamp{};
    HRESULT error = S_OK;
};

struct DataChangeCall {
    DWORD transactionId = 0;
    OPCHANDLE group = 0;
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;
    std::vector<ItemChange> items;
    DWORD threadId = 0;
};

// The items of one callback, copied.
inline std::vector<ItemChange> copyItems(DWORD count, const OPCHANDLE* handles, const VARIANT* values,
                                         const WORD* qualities, const FILETIME* times, const HRESULT* errors)
{
    std::vector<ItemChange> items(count);
    for (DWORD i = 0; i < count; ++i) {
        ItemChange& c = items[i];
        c.clientHandle = handles[i];
        if (values)
            c.value.copyFrom(&values[i]);
        if (qualities)
            c.quality = qualities[i];
        if (times)
            c.timeStamp = times[i];
        c.error = errors[i];
    }
    return items;
}

// The calls a sink has recorded, and waits for them.
template <class Call>
class CallLog {
public:
    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Waits until at least `n` calls have arrived; false after `limit`.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

protected:
    void push(Call call)
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The IUnknown of a sink on the test's stack: it counts references but never frees itself.
class SinkUnknown : public IOPCDataCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (beforeQuery)
            beforeQuery();
        if (riid == IID_IUnknown || riid == IID_IOPCDataCallback) {
            *ppv = static_cast<IOPCDataCallback*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    std::atomic<ULONG> refs{1};
    // Runs first in every QueryInterface (a test holds two Advise calls there at once).
    std::function<void()> beforeQuery;
};

class DataSink final : public SinkUnknown, public CallLog<DataChangeCall> {
public:

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                           HRESULT* pErrors) override
    {
        DataChangeCall call{dwTransid,
                            hGroup,
                            hrMasterquality,
                            hrMastererror,
                            copyItems(dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors),
                            ::GetCurrentThreadId()};
        if (onChange)
            onChange(call);
        push(std::move(call));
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

    std::function<void(const DataChangeCall&)> onChange;
};
#pragma GCC diagnostic pop

} // namespace fxtest
