// Costs of reaching Ferrox through COM, one line per figure: activation of a server that is
// not running and of one that is, round trips of IOPCServer and IOPCCommon calls across the
// process boundary, and the same calls in-process. Ferrox opens its window: run it with a
// display (DISPLAY set). A prefix where Ferrox has not run yet gets its registration from one
// start by hand first.

#include "tests/support/ferrox_process.h"

#include "fxl/com_ptr.h"
#include "fxl/lexical_cast.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "ferrox/shell/server_identity.h"
#include "tools/opc_client/client.h"

#include "benchmarks/timing.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using bench::Clock;
using bench::medianMicros;

void calls(const char* where, IOPCServer& server, int rounds)
{
    auto common = fxl::ComPtr<IOPCCommon>::queryFrom(&server);
    std::printf("%s GetStatus: %.1f us (median of %d)\n", where,
                medianMicros(rounds, [&] { (void)opcclient::getStatus(server); }), rounds);
    std::printf("%s IOPCServer::GetErrorString: %.1f us\n", where,
                medianMicros(rounds, [&] { (void)opcclient::errorString(server, static_cast<HRESULT>(0xC0040007), 0); }));
    std::printf("%s QueryAvailableLocaleIDs: %.1f us\n", where,
                medianMicros(rounds, [&] { (void)opcclient::availableLocales(*common.get()); }));
    std::printf("%s SetLocaleID: %.1f us\n", where, medianMicros(rounds, [&] { common->SetLocaleID(9); }));
}

int run()
{
    const GUID clsid = fxl::lexicalCast<GUID>(std::wstring(ferrox::serverClsid));
    remote::closeAllFerrox();
    if (!remote::ensureRegistered()) {
        std::printf("failed: Ferrox did not register itself at a start by hand\n");
        return 1;
    }

    const auto coldStart = Clock::now();
    auto server = opcclient::connect(clsid);
    const double cold = std::chrono::duration<double, std::milli>(Clock::now() - coldStart).count();
    std::printf("activation, server not running: %.0f ms\n", cold);

    std::printf("activation, server running: %.2f ms (median of 20)\n",
                medianMicros(20, [&] { (void)opcclient::connect(clsid); }) / 1000.0);
    calls("out of process", *server.get(), 2000);
    server.reset();
    remote::closeAllFerrox();

    fxl::opc::address_space::AddressSpace::getInstance().finalConstruct(L".");
    fxl::opc::FerroxFactory factory;
    // As in ferrox.exe, whose interface keeper holds one server object: the threads that all
    // server objects share run already.
    fxl::ComPtr<IOPCServer> kept;
    factory.CreateInstance(nullptr, IID_IOPCServer, kept.putVoid());
    std::printf("in process CreateInstance + Release: %.2f us\n", medianMicros(20000, [&] {
                    fxl::ComPtr<IOPCServer> p;
                    factory.CreateInstance(nullptr, IID_IOPCServer, p.putVoid());
                }));
    fxl::ComPtr<IOPCServer> local;
    factory.CreateInstance(nullptr, IID_IOPCServer, local.putVoid());
    calls("in process", *local.get(), 20000);
    return 0;
}

} // namespace

int main()
{
    return bench::inApartment(run, remote::closeAllFerrox);
}
