#pragma once
// One asynchronous read, write or data change of a group, from the client's call to its
// completion. It holds its group until it is processed or dropped.

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opcda.h"

namespace fxl::opc {

class Group;

class AsyncRequest {
public:
    enum Kind : DWORD { read = 0, write = 1, dataChange = 2 };

    struct Entry {
        OPCHANDLE serverHandle = 0;
        os::win32::com::Variant value;
        std::uint16_t quality = 0;
        FILETIME timeStamp{};
        bool qualitySpecified = false;
        bool timeStampSpecified = false;
    };

    // Takes the next cancel id of the process.
    AsyncRequest(Group& group, Kind requestKind, DWORD transaction, DWORD dataSource);
    // Draws a cancel id from the process-wide counter (the first is 1).
    static DWORD nextCancelId() noexcept;
    ~AsyncRequest();
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;

    // An entry for the item, with a copy of `value` when one is given; the copy's result (the
    // entry is left out when it failed).
    HRESULT addEntry(OPCHANDLE serverHandle, const VARIANT* value);

    Group& group() const noexcept { return *group_.raw(); }

    // Made at completion: the read or the write, then the client's completion call, without any
    // lock held while the client is called. Nothing when the group has no sink any more.
    void complete() noexcept;

    const DWORD transactionId;
    const DWORD cancelId;
    // Set by Cancel2 while the request is queued; under the request manager's lock.
    bool cancelled = false;
    std::vector<Entry> entries;
    // OPC_DS_CACHE, OPC_DS_DEVICE, or 0 (the leaf).
    const DWORD source;
    const Kind kind;

private:
    ComPtr<Group> group_;
};

using AsyncRequestPtr = std::shared_ptr<AsyncRequest>;

} // namespace fxl::opc
