/*
 * Holds the parallel arrays of one IOPCDataCallback call and makes that call. allocate sets the
 * arrays up, the user fills them so that index i means the same item in each, and an on... method
 * passes them to the sink. The memory stays with this object until free or a move takes it away.
 */
#include "fxl/opc/group/callback_arrays.h"

#include <utility>

#include "fxl/os/win32/com/allocator.h"

namespace fxl::opc {

using os::win32::com::allocArray;

// Needs the members to start out null and 0, because the assignment frees them first.
CallbackArrays::CallbackArrays(CallbackArrays&& other) noexcept
{
    *this = std::move(other);
}

CallbackArrays& CallbackArrays::operator=(CallbackArrays&& other) noexcept
{
    // Without this test a move onto itself would free its own arrays.
    if (this != &other) {
        free();
        count_ = std::exchange(other.count_, 0);
        clientHandles = std::exchange(other.clientHandles, nullptr);
        values = std::exchange(other.values, nullptr);
        qualities = std::exchange(other.qualities, nullptr);
        timeStamps = std::exchange(other.timeStamps, nullptr);
        errors = std::exchange(other.errors, nullptr);
    }
    return *this;
}

bool CallbackArrays::allocate(DWORD count, bool withValues) noexcept
{
    free();
    // No entries counts as success with null arrays; the on... methods test count_ before they use
    // them.
    if (count == 0)
        return true;
    clientHandles = allocArray<OPCHANDLE>(count);
    errors = allocArray<HRESULT>(count);
    bool ok = clientHandles && errors;
    if (withValues) {
        values = allocArray<VARIANT>(count);
        qualities = allocArray<WORD>(count);
        timeStamps = allocArray<FILETIME>(count);
        ok = ok && values && qualities && timeStamps;
    }
    // Set before the failure path, because free clears count_ VARIANTs. If 3 entries are asked for
    // with values and only qualities fails, free gives back the other four arrays and sets count_
    // to 0 again.
    count_ = count;
    if (!ok)
        free();
    return ok;
}

void CallbackArrays::free() noexcept
{
    // The VARIANTs are cleared before their array goes, since they may own strings or interfaces.
    // CoTaskMemFree ignores null, so a partly allocated set or one without values can pass through
    // here.
    if (values)
        for (DWORD i = 0; i < count_; ++i)
            ::VariantClear(&values[i]);
    for (void* p : {static_cast<void*>(clientHandles), static_cast<void*>(values), static_cast<void*>(qualities),
                    static_cast<void*>(timeStamps), static_cast<void*>(errors)})
        ::CoTaskMemFree(p);
    clientHandles = nullptr;
    values = nullptr;
    qualities = nullptr;
    timeStamps = nullptr;
    errors = nullptr;
    count_ = 0;
}

bool CallbackArrays::anyFailed() const noexcept
{
    // Only failure codes count: entries of S_OK and S_FALSE give false, and so does an empty set.
    for (DWORD i = 0; i < count_; ++i)
        if (FAILED(errors[i]))
            return true;
    return false;
}

namespace {

// What the array arguments of a call without entries point at.
struct NoEntries {
    OPCHANDLE handle = 0;
    VARIANT value{};
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
};

} // namespace

void CallbackArrays::onDataChange(IOPCDataCallback& sink, DWORD transactionId, OPCHANDLE group,
                                  HRESULT masterError) noexcept
{
    NoEntries none;
    // With count_ at 0 the arrays are null, so the sink gets pointers to the members of `none` and
    // a count of 0; they last until the call returns.
    if (count_ == 0)
        sink.OnDataChange(transactionId, group, S_OK, masterError, 0, &none.handle, &none.value, &none.quality,
                          &none.time, &none.error);
    else
        sink.OnDataChange(transactionId, group, S_OK, masterError, count_, clientHandles, values, qualities,
                          timeStamps, errors);
}

void CallbackArrays::onReadComplete(IOPCDataCallback& sink, DWORD transactionId, OPCHANDLE group,
                                    HRESULT masterError) noexcept
{
    // Unlike onDataChange, makes no call when there are no entries.
    if (count_ != 0)
        sink.OnReadComplete(transactionId, group, S_OK, masterError, count_, clientHandles, values, qualities,
                            timeStamps, errors);
}

void CallbackArrays::onWriteComplete(IOPCDataCallback& sink, DWORD transactionId, OPCHANDLE group,
                                     HRESULT masterError) noexcept
{
    if (count_ != 0)
        sink.OnWriteComplete(transactionId, group, masterError, count_, clientHandles, errors);
}

} // namespace fxl::opc
