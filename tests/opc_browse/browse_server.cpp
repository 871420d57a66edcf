// The library's server object in a process of its own, over the browse fixture (or, with
// --bench, the benchmark's large tree), for clients in other processes. It ends when its last
// server object is gone, or after a minute without any.

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cwchar>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "tests/support/browse_fixture.h"
#include "tests/support/static_factory.h"

namespace {

std::atomic<bool> served{false};

// The library's factory, noting that it handed out an object: a client may be done with it
// before the next look at the live objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class NotingFactory final : public fxtest::StaticFactory {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        const HRESULT hr = fxl::opc::FerroxFactory::instance().CreateInstance(outer, riid, ppv);
        if (SUCCEEDED(hr))
            served = true;
        return hr;
    }
};
#pragma GCC diagnostic pop

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int)
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    auto& space = fxl::opc::address_space::AddressSpace::getInstance();
    try {
        if (std::wcsstr(commandLine, L"--bench"))
            fxtest::fillBenchTree(space, 100000, 10000);
        else
            fxtest::fillBrowseFixture(space);
    } catch (...) {
        return 2;
    }
    static NotingFactory factory;
    DWORD cookie = 0;
    if (FAILED(::CoRegisterClassObject(fxtest::CLSID_BrowseServer, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                       &cookie)))
        return 3;
    for (int waited = 0; served || waited < 60000; waited += 20) {
        if (served && fxl::opc::Ferrox::liveObjects() == 0)
            break;
        ::Sleep(20);
    }
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
    return 0;
}
