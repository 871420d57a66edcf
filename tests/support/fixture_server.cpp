// The fixture server: see fixture_control.h.

#include "tests/support/fixture_control.h"

#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <thread>

#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "fxl/opc/server/interface_keeper.h"
#include "fxl/os/win32/com/variant.h"

namespace {

using namespace fxtest::fixture;
using fxl::opc::address_space::AddressSpace;

void storeValue(int index, LONG value)
{
    // The index may come from another process through the control block; one outside the address
    // space is ignored.
    if (index < 0 || index >= leafCount)
        return;
    fxl::os::win32::com::Variant v;
    v = static_cast<std::int32_t>(value);
    AddressSpace::getInstance().getLeaf(leafId(index))->setValue(v);
}

LONG countThreads()
{
    // The snapshot holds the threads of the whole system whatever process id is passed, hence the
    // owner check in the loop. A failed snapshot is reported as -1.
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    LONG count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ++count;
    ::CloseHandle(snapshot);
    return count;
}

void reportSelf(Block& control)
{
    FILETIME created, exited, kernel, user;
    // When a query fails, the block keeps the figure from the last successful one.
    if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        const auto ticks = [](const FILETIME& t) {
            // A FILETIME is a 64-bit number in two halves: high 1 and low 5 give 4294967296 + 5 =
            // 4294967301.
            return static_cast<LONG64>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
        };
        control.cpuTicks = ticks(kernel) + ticks(user);
    }
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory))
        control.workingSetBytes = static_cast<LONG64>(memory.WorkingSetSize);
    control.threads = countThreads();
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    auto& space = AddressSpace::getInstance();
    space.finalConstruct(L".");
    space.addBranch(L"fixture");
    // All leaves exist and hold 0 before the class object is registered below, so no client is
    // served a half-built address space.
    for (int i = 0; i < leafCount; ++i) {
        auto leaf = space.addLeaf(leafId(i));
        leaf->setAccessRights(OPC_READABLE | OPC_WRITEABLE);
        storeValue(i, 0);
    }

    // Backed by the paging file and zero-filled when new, so churn is off until a client sets it.
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Block), mappingName);
    auto* control = static_cast<Block*>(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Block)));
    // The store events reset themselves, so each signal releases one wait. The quit event is
    // manual-reset and stays set for every waiter.
    HANDLE store = ::CreateEventW(nullptr, FALSE, FALSE, storeEvent);
    HANDLE stored = ::CreateEventW(nullptr, FALSE, FALSE, storedEvent);
    HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, quitEvent);
    if (!control || !store || !stored || !quit)
        return 2;
    control->serverPid = ::GetCurrentProcessId();

    auto& factory = fxl::opc::FerroxFactory::instance();
    factory.setRegisteredWithCom(true);
    DWORD cookie = 0;
    if (FAILED(::CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 3;
    // As in ferrox.exe: no client's release waits inside Wine for the calls of an interface.
    fxl::opc::interface_keeper::start();

    std::jthread churn([control](std::stop_token stop) {
        int next = 0;
        LONG value = 0;
        while (!stop.stop_requested()) {
            ::Sleep(100);
            ++value;
            // The position carries over between ticks: at 300 leaves per tick the fourth tick
            // stores 900 to 999, then 0 to 199. The value rises once per tick, not per leaf.
            for (LONG i = 0; i < control->churnPerTick; ++i) {
                storeValue(next, value);
                next = (next + 1) % leafCount;
            }
        }
    });

    std::jthread report([control](std::stop_token stop) {
        while (!stop.stop_requested()) {
            reportSelf(*control);
            ::Sleep(100);
        }
    });

    HANDLE waits[2] = {quit, store};
    for (;;) {
        const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // With both events set, the lower index is reported, so quit wins over a waiting store. A
        // failed wait ends the loop too.
        if (w != WAIT_OBJECT_0 + 1)
            break;
        storeValue(control->index, control->value);
        // Set before the signal, because the client reads done as soon as it wakes.
        control->done = 1;
        ::SetEvent(stored);
    }
    // Both threads are joined here, while COM is still up; their destructors would do it only on
    // return, after CoUninitialize. Each notices the stop after its current sleep of 100 ms.
    churn.request_stop();
    churn.join();
    report.request_stop();
    report.join();
    ::CoRevokeClassObject(cookie);
    fxl::opc::Ferrox::endKeptThreads();
    ::CoUninitialize();
    return 0;
}
