#pragma once
// A client's IOPCDataCallback sink that records every OnDataChange, for tests in and across
// processes. It lives on the test's stack; `onChange` runs inside the callback when set.

#include <windows.h>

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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class DataSink final : public IOPCDataCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IOPCDataCallback) {
            *ppv = static_cast<IOPCDataCallback*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                           HRESULT* pErrors) override
    {
        DataChangeCall call{dwTransid, hGroup, hrMasterquality, hrMastererror, {}, ::GetCurrentThreadId()};
        for (DWORD i = 0; i < dwCount; ++i) {
            ItemChange& c = call.items.emplace_back();
            c.clientHandle = phClientItems[i];
            c.value.copyFrom(&pvValues[i]);
            c.quality = pwQualities[i];
            c.timeStamp = pftTimeStamps[i];
            c.error = pErrors[i];
        }
        if (onChange)
            onChange(call);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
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

    std::vector<DataChangeCall> calls() const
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

    std::function<void(const DataChangeCall&)> onChange;
    std::atomic<ULONG> refs{1};

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DataChangeCall> calls_;
};
#pragma GCC diagnostic pop

} // namespace fxtest
