#pragma once
// The arrays of one IOPCDataCallback call: allocated in task memory by the server, one slot per
// entry, zero-filled; the values are cleared and every array freed after the call.

#include <windows.h>
#include <oaidl.h>

#include "idl/opcda.h"

namespace fxl::opc {

class CallbackArrays {
public:
    CallbackArrays() noexcept = default;
    ~CallbackArrays() { free(); }
    CallbackArrays(CallbackArrays&& other) noexcept;
    CallbackArrays& operator=(CallbackArrays&& other) noexcept;
    CallbackArrays(const CallbackArrays&) = delete;
    CallbackArrays& operator=(const CallbackArrays&) = delete;

    // `count` slots of each array (values, qualities and time stamps only `withValues`); false,
    // with nothing held, when memory is short. A count of 0 holds nothing.
    bool allocate(DWORD count, bool withValues) noexcept;
    void free() noexcept;

    DWORD count() const noexcept { return count_; }
    OPCHANDLE* clientHandles = nullptr;
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* timeStamps = nullptr;
    HRESULT* errors = nullptr;

    // True when some entry's error is a failure.
    bool anyFailed() const noexcept;

    // The callbacks with these arrays; with no entries the array arguments point at zeroed
    // storage. The callback's own result is not looked at.
    void onDataChange(IOPCDataCallback& sink, DWORD transactionId, OPCHANDLE group, HRESULT masterError) noexcept;
    void onReadComplete(IOPCDataCallback& sink, DWORD transactionId, OPCHANDLE group, HRESULT masterError) noexcept;
    void onWriteComplete(IOPCDataCallback& sink, DWORD transactionId, OPCHANDLE group, HRESULT masterError) noexcept;

private:
    DWORD count_ = 0;
};

} // namespace fxl::opc
