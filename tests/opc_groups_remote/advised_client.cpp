// A second client for the group tests: connects to the fixture server, adds a group of ten items
// at 100 ms with a sink advised, signals "FxAdvisedClient.ready" and waits to be killed.
// With "hang" its sink never returns from OnDataChange.

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <string>
#include <vector>

#include "tests/support/data_sink.h"
#include "tests/support/fixture_client.h"
#include "tests/support/group_items.h"

int wmain(int argc, wchar_t** argv)
{
    const bool hang = argc > 1 && std::wstring(argv[1]) == L"hang";
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    auto server = fxtest::fixture::connect();
    if (!server)
        return 2;
    OPCHANDLE handle = 0;
    DWORD rate = 0;
    fxl::ComPtr<IOPCItemMgt> items;
    if (FAILED(server->AddGroup(L"advised", TRUE, 100, 1, nullptr, nullptr, 0, &handle, &rate, IID_IOPCItemMgt,
                                reinterpret_cast<IUnknown**>(items.put()))))
        return 3;
    std::vector<std::wstring> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(fxtest::fixture::leafId(i));
    if (FAILED(fxtest::addItems(items.raw(), ids, 0).hr))
        return 4;

    static fxtest::DataSink sink;
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (hang)
        sink.onChange = [never](const fxtest::DataChangeCall&) { ::WaitForSingleObject(never, INFINITE); };
    auto container = fxl::ComPtr<IConnectionPointContainer>::queryFrom(items.raw());
    fxl::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (!container || FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, point.put())) ||
        FAILED(point->Advise(&sink, &cookie)))
        return 5;
    // The first callback has arrived (or hangs): the server is calling this process.
    for (int i = 0; i < 500 && sink.count() == 0 && !hang; ++i)
        ::Sleep(10);
    if (hang)
        ::Sleep(500);
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"FxAdvisedClient.ready");
    if (ready) {
        ::SetEvent(ready);
        ::CloseHandle(ready);
    }
    ::WaitForSingleObject(never, INFINITE);
    return 0;
}
