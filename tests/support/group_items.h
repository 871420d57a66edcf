#pragma once
// Adding items to a group from a test, a benchmark or a helper client, in or across processes.

#include <windows.h>

#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opcda.h"

namespace fxtest {

struct AddedItems {
    HRESULT hr = E_FAIL;
    // Server handles and errors in the order of the ids; empty when the call failed.
    std::vector<OPCHANDLE> handles;
    std::vector<HRESULT> errors;
};

// AddItems of `ids` to the group's IOPCItemMgt, with client handles firstClient + index.
inline AddedItems addItems(IUnknown* group, const std::vector<std::wstring>& ids, OPCHANDLE firstClient = 100,
                           BOOL active = TRUE)
{
    AddedItems added;
    auto items = fxl::ComPtr<IOPCItemMgt>::queryFrom(group);
    if (!items)
        return added;
    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        defs[i] = OPCITEMDEF{};
        defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
        defs[i].bActive = active;
        defs[i].hClient = static_cast<OPCHANDLE>(firstClient + i);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    added.hr = items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    fxl::os::win32::com::TaskMem<OPCITEMRESULT> ownedResults(results);
    fxl::os::win32::com::TaskMem<HRESULT> ownedErrors(errors);
    if (SUCCEEDED(added.hr))
        for (std::size_t i = 0; i < ids.size(); ++i) {
            added.handles.push_back(results[i].hServer);
            added.errors.push_back(errors[i]);
        }
    return added;
}

} // namespace fxtest
