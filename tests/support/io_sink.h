#pragma once
// A client's IOPCDataCallback sink that records all four calls (data changes and the read,
// write and cancel completions), for tests and benchmarks in and across processes. It can hold
// the next completion inside the callback until the test lets it go, so that requests queue up
// behind it, and can run a test's code inside every call.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "idl/opcda.h"
#include "tests/support/data_sink.h"

namespace fxtest {

struct IoCall {
    enum Kind { dataChange, readComplete, writeComplete, cancelComplete };
    Kind kind = dataChange;
    DWORD transactionId = 0;
    OPCHANDLE group = 0;
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;
    std::vector<ItemChange> items;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class IoSink final : public SinkUnknown, public CallLog<IoCall> {
public:

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                           HRESULT* pErrors) override
    {
        return record({IoCall::dataChange, dwTransid, hGroup, hrMasterquality, hrMastererror,
                       copyItems(dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors)});
    }
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                             HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                             VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                             HRESULT* pErrors) override
    {
        return record({IoCall::readComplete, dwTransid, hGroup, hrMasterquality, hrMastererror,
                       copyItems(dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors)});
    }
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                                              OPCHANDLE* pClienthandles, HRESULT* pErrors) override
    {
        return record({IoCall::writeComplete, dwTransid, hGroup, S_OK, hrMastererr,
                       copyItems(dwCount, pClienthandles, nullptr, nullptr, nullptr, pErrors)});
    }
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override
    {
        return record(IoCall{IoCall::cancelComplete, dwTransid, hGroup, S_OK, S_OK, {}});
    }

    // The next read or write completion waits inside the callback until release().
    void holdNextCompletion()
    {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
        released_ = false;
    }
    // True once a held completion is waiting.
    bool waitHeld(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_; });
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Runs inside every call, before it is recorded.
    std::function<void(const IoCall&)> onCall;

private:
    HRESULT record(IoCall call)
    {
        if (call.kind == IoCall::readComplete || call.kind == IoCall::writeComplete) {
            std::unique_lock lock(mutex_);
            if (holdNext_) {
                holdNext_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                held_ = false;
            }
        }
        if (onCall)
            onCall(call);
        push(std::move(call));
        return S_OK;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false;
    bool held_ = false;
    bool released_ = false;
};
#pragma GCC diagnostic pop

} // namespace fxtest
