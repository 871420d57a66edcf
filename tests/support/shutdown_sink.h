#pragma once
// A client's IOPCShutdown sink that lives on the test's stack and counts its references.

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "idl/opccomn.h"

namespace fxtest {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ShutdownSink final : public IOPCShutdown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || (riid == IID_IOPCShutdown && answersShutdown)) {
            *ppv = static_cast<IOPCShutdown*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR reason) override
    {
        {
            std::lock_guard lock(reasonLock);
            lastReason = reason ? reason : L"";
        }
        ++requests;
        if (hold)
            ::WaitForSingleObject(hold, INFINITE);
        return S_OK;
    }

    std::wstring reason()
    {
        std::lock_guard lock(reasonLock);
        return lastReason;
    }

    // False: the sink refuses IOPCShutdown, as a wrong sink would.
    bool answersShutdown = true;
    // The test's own reference is the first.
    std::atomic<ULONG> refs{1};
    std::atomic<int> requests{0};
    // When set, ShutdownRequest answers only once this event is signalled: a hanging client.
    HANDLE hold = nullptr;

private:
    std::mutex reasonLock;
    std::wstring lastReason;
};
#pragma GCC diagnostic pop

} // namespace fxtest
