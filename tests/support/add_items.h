#pragma once
// Adding active items by id to a group, in and across processes.

#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "idl/opcda.h"

namespace fxtest {

// The server handles of `ids`, added active with client handles firstClient + index and an
// empty access path; empty when the call fails.
inline std::vector<OPCHANDLE> addItems(IOPCItemMgt& items, const std::vector<std::wstring>& ids,
                                       OPCHANDLE firstClient = 100)
{
    std::vector<OPCHANDLE> handles;
    if (ids.empty())
        return handles;
    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        defs[i] = OPCITEMDEF{};
        defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
        defs[i].szAccessPath = const_cast<LPWSTR>(L"");
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(firstClient + i);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    if (SUCCEEDED(items.AddItems(static_cast<DWORD>(ids.size()), defs.data(), &results, &errors)))
        for (std::size_t i = 0; i < ids.size(); ++i)
            handles.push_back(results[i].hServer);
    ::CoTaskMemFree(results);
    ::CoTaskMemFree(errors);
    return handles;
}

} // namespace fxtest
