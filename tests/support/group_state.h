#pragma once
// A group's state through IOPCGroupStateMgt::GetState, its name's task memory freed.

#include <windows.h>

#include <climits>
#include <string>

#include "fxl/os/win32/com/allocator.h"
#include "idl/opcda.h"

namespace fxtest {

// Every field starts at a value no server gives, so that one left unwritten shows.
struct GroupState {
    HRESULT hr = E_FAIL;
    DWORD rate = 0xFFFFFFFF;
    BOOL active = 2;
    std::wstring name;
    LONG bias = LONG_MIN;
    FLOAT deadband = -1.0f;
    DWORD lcid = 0xFFFFFFFF;
    OPCHANDLE client = 0xFFFFFFFF;
    OPCHANDLE handle = 0xFFFFFFFF;
};

inline GroupState stateOf(IOPCGroupStateMgt* group)
{
    GroupState s;
    LPWSTR name = nullptr;
    s.hr = group->GetState(&s.rate, &s.active, &name, &s.bias, &s.deadband, &s.lcid, &s.client, &s.handle);
    fxl::os::win32::com::TaskMem<wchar_t> owned(name);
    if (name)
        s.name = name;
    return s;
}

} // namespace fxtest
