#pragma once
// The address space that the browsing and item tests work on, filled in the test process or
// in the browse server (tests/opc_browse), which serves the library's own server object
// under a class of its own.

#include <windows.h>

#include <cstddef>
#include <string>

#include "fxl/opc/address_space/address_space.h"

namespace fxtest {

// {6E0C3A52-1F0B-4C43-9E59-3B1B7D5E2C11}
inline constexpr CLSID CLSID_BrowseServer = {0x6E0C3A52, 0x1F0B, 0x4C43, {0x9E, 0x59, 0x3B, 0x1B, 0x7D, 0x5E, 0x2C, 0x11}};

// The tree, made anew at every call:
//   Ambient                           leaf at the root, VT_R8, read
//   Boiler                            branch
//     Boiler.Burner                   branch
//       Boiler.Burner.Flame           VT_I1, read-write
//     Boiler.Level                    VT_R8, read-write
//   Empty                             branch without children
//   Line                              branch: leaves A to E (VT_I4, read) and the branch Line.Sub
//   Names                             branch: leaves for the name filters, VT_I4, read
//   Pump1                             branch
//     Pump1.Hidden                    VT_I4, write only
//     Pump1.Pressure                  VT_R4 1.5, read-write, stale after an hour
//     Pump1.Speed                     VT_I4 1450, read only
//     Pump1.Stale                     VT_I4 7, read-write, stale: its last store is an hour old
//     Pump1.Status                    VT_BSTR "running", read-write
void fillBrowseFixture(fxl::opc::address_space::AddressSpace& space);

inline const wchar_t* const fixtureNames[] = {L"Alpha", L"Bravo", L"Charlie", L"Delta", L"Te", L"Tea", L"Temp1",
                                              L"Temp10", L"Temp7", L"Tree", L"[a]", L"temp1"};

// For the benchmark: `flatLeaves` leaves in branches of 1,000 (Flat0, Flat1, ...) of which the
// last `pageLeaves` are the branch Page.
void fillBenchTree(fxl::opc::address_space::AddressSpace& space, std::size_t flatLeaves, std::size_t pageLeaves);

// Registers `commandLine` as the local server of `clsid` in the prefix; false on failure.
bool registerLocalServer(const CLSID& clsid, const std::wstring& commandLine);
void unregisterLocalServer(const CLSID& clsid);

// Waits up to 15 s for the browse servers (which end with their last object) to end, then
// ends what is left; false when one had to be ended.
bool endBrowseServers();

} // namespace fxtest
