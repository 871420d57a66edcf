// The library's server object in a process of its own, over the browse fixture (or, with
// --bench, the benchmark's large tree), for clients in other processes. It ends when its last
// server object is gone, or after a minute without any.

#include <windows.h>
#include <objbase.h>

#include <cwchar>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/ferrox.h"
#include "fxl/opc/ferrox_factory.h"
#include "tests/support/browse_fixture.h"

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
    auto& factory = fxl::opc::FerroxFactory::instance();
    DWORD cookie = 0;
    if (FAILED(::CoRegisterClassObject(fxtest::CLSID_BrowseServer, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                       &cookie)))
        return 3;
    bool served = false;
    for (int waited = 0; served || waited < 60000; waited += 20) {
        const long live = fxl::opc::Ferrox::liveObjects();
        if (live > 0)
            served = true;
        else if (served)
            break;
        ::Sleep(20);
    }
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
    return 0;
}
