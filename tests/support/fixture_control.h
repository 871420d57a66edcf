#pragma once
// The fixture server (fx_fixture_server.exe): the server object of the library behind its own
// class id, over an address space of `leafCount` leaves "fixture.v0" ... (VT_I4, readable and
// writable, value 0). A test or benchmark stores into its leaves through a shared control block.

#include <windows.h>

#include <string>

namespace fxtest::fixture {

// {6F1C2B7E-3A94-4C1D-9E55-2B7D0C8A41F3}
constexpr CLSID clsid = {0x6F1C2B7E, 0x3A94, 0x4C1D, {0x9E, 0x55, 0x2B, 0x7D, 0x0C, 0x8A, 0x41, 0xF3}};
constexpr const wchar_t* clsidText = L"{6F1C2B7E-3A94-4C1D-9E55-2B7D0C8A41F3}";
constexpr int leafCount = 1000;

inline std::wstring leafId(int index)
{
    return L"fixture.v" + std::to_wstring(index);
}

struct Block {
    // A store request: leaf `index` takes `value`; the server sets `done` and signals storedEvent.
    volatile LONG index;
    volatile LONG value;
    volatile LONG done;
    // Leaves stored per 100 ms by the churn thread, round robin (0: none).
    volatile LONG churnPerTick;
    volatile DWORD serverPid;
    // What the server reads of itself every 100 ms: GetProcessTimes of another process gives
    // the caller's own times under Wine, so the figures come from inside.
    volatile LONG64 cpuTicks;        // kernel and user time, 100 ns units
    volatile LONG64 workingSetBytes;
    volatile LONG threads;
};

constexpr const wchar_t* mappingName = L"FxFixtureServer.control";
constexpr const wchar_t* storeEvent = L"FxFixtureServer.store";
constexpr const wchar_t* storedEvent = L"FxFixtureServer.stored";
constexpr const wchar_t* quitEvent = L"FxFixtureServer.quit";

} // namespace fxtest::fixture
