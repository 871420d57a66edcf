// A client of ferrox.exe that is busy when Ferrox is told to exit: it connects (COM starts
// Ferrox), watches three simulated tags in a group at 100 ms, signals "FxBusyClient.ready" once
// a change has arrived, then reads them over and over (synchronously, asynchronously and through
// IOPCItemIO) until its calls fail. It prints what it saw and exits with 0 when the calls
// failed and every call returned; 10 when none failed within 60 s; 1 to 5 when it could not
// start.

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ferrox/shell/server_identity.h"
#include "fxl/lexical_cast.h"
#include "tests/support/data_sink.h"
#include "tests/support/group_items.h"
#include "tools/opc_client/client.h"

int wmain()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    {
        auto server = opcclient::connect(fxl::lexicalCast<GUID>(std::wstring(ferrox::serverClsid)));
        if (!server)
            return 2;
        OPCHANDLE handle = 0;
        DWORD rate = 0;
        fxl::ComPtr<IOPCItemMgt> items;
        if (FAILED(server->AddGroup(L"busy", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &rate, IID_IOPCItemMgt,
                                    reinterpret_cast<IUnknown**>(items.put()))))
            return 3;
        const std::vector<std::wstring> ids{L"Simulation.Long", L"Simulation.Double", L"Simulation.Byte"};
        fxtest::AddedItems added = fxtest::addItems(items.raw(), ids, 0);
        if (added.hr != S_OK)
            return 4;
        static fxtest::DataSink sink;
        auto container = fxl::ComPtr<IConnectionPointContainer>::queryFrom(items.raw());
        fxl::ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        if (!container || FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, point.put())) ||
            FAILED(point->Advise(&sink, &cookie)) || !sink.waitFor(1, std::chrono::seconds(20)))
            return 5;
        HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"FxBusyClient.ready");
        if (ready) {
            ::SetEvent(ready);
            ::CloseHandle(ready);
        }

        auto sync = fxl::ComPtr<IOPCSyncIO>::queryFrom(items.raw());
        auto async = fxl::ComPtr<IOPCAsyncIO2>::queryFrom(items.raw());
        auto itemIo = fxl::ComPtr<IOPCItemIO>::queryFrom(server.raw());
        const DWORD n = static_cast<DWORD>(added.handles.size());
        int calls = 0;
        int failed = 0;
        HRESULT firstFailure = S_OK;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto note = [&](HRESULT hr) {
            ++calls;
            if (FAILED(hr)) {
                if (failed++ == 0)
                    firstFailure = hr;
            }
        };
        while (failed < 20 && std::chrono::steady_clock::now() < end) {
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            note(sync->Read(OPC_DS_DEVICE, n, added.handles.data(), &states, &errors));
            if (states)
                for (DWORD i = 0; i < n; ++i)
                    ::VariantClear(&states[i].vDataValue);
            ::CoTaskMemFree(states);
            ::CoTaskMemFree(errors);
            errors = nullptr;
            DWORD cancelId = 0;
            note(async->Read(n, added.handles.data(), static_cast<DWORD>(calls), &cancelId, &errors));
            ::CoTaskMemFree(errors);
            std::vector<LPCWSTR> names;
            for (const auto& id : ids)
                names.push_back(id.c_str());
            std::vector<DWORD> ages(n, 0);
            VARIANT* values = nullptr;
            WORD* qualities = nullptr;
            FILETIME* times = nullptr;
            errors = nullptr;
            note(itemIo->Read(n, names.data(), ages.data(), &values, &qualities, &times, &errors));
            if (values)
                for (DWORD i = 0; i < n; ++i)
                    ::VariantClear(&values[i]);
            ::CoTaskMemFree(values);
            ::CoTaskMemFree(qualities);
            ::CoTaskMemFree(times);
            ::CoTaskMemFree(errors);
        }
        std::printf("calls %d failed %d first failure 0x%08lX changes %zu\n", calls, failed,
                    static_cast<unsigned long>(firstFailure), sink.count());
        std::fflush(stdout);
        if (failed == 0)
            return 10;
        // Proxies of a server that has gone let go at once.
    }
    ::CoUninitialize();
    return 0;
}
