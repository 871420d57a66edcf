#pragma once
// The frame of a group's batch methods over server handles: E_FAIL for a removed group,
// E_INVALIDARG for a missing pointer or a count of 0 (the error output then null), the error
// array in task memory, then every entry under the group's lock (GroupBase::forEachItem).

#include <windows.h>

#include "fxl/opc/com/com_object.h"
#include "fxl/opc/group/group_base.h"
#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc::impl {

// `inputsGiven`: the method's other required pointers are there. `ready()` runs before the lock
// and may allocate further outputs (false: E_OUTOFMEMORY).
template <class Fn, class Ready>
HRESULT handleBatch(GroupBase& group, DWORD count, const OPCHANDLE* handles, bool inputsGiven, HRESULT** ppErrors,
                    Fn&& fn, Ready&& ready)
{
    if (group.isRemoved())
        return E_FAIL;
    if (!handles || !inputsGiven || !ppErrors) {
        if (ppErrors)
            *ppErrors = nullptr;
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    if (count == 0)
        return E_INVALIDARG;
    return comBoundary([&] {
        os::win32::com::TaskMem<HRESULT> errors(os::win32::com::allocArray<HRESULT>(count));
        if (!errors || !ready())
            return E_OUTOFMEMORY;
        auto lock = group.lock();
        const HRESULT result = group.forEachItem(count, handles, errors.get(), fn);
        *ppErrors = errors.release();
        return result;
    });
}

template <class Fn>
HRESULT handleBatch(GroupBase& group, DWORD count, const OPCHANDLE* handles, bool inputsGiven, HRESULT** ppErrors,
                    Fn&& fn)
{
    return handleBatch(group, count, handles, inputsGiven, ppErrors, std::forward<Fn>(fn), [] { return true; });
}

} // namespace fxl::opc::impl
