#pragma once
// A group of items whose data changes arrive at a callback: AddGroup, AddItems and an
// IOPCDataCallback sink advised on the group; taken down again in reverse order.

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opcda.h"

namespace opcclient {

struct ItemChange {
    std::size_t item = 0; // index into the subscribed ids
    fxl::os::win32::com::Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
};

struct DataChange {
    DWORD transaction = 0;
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;
    std::vector<ItemChange> items;
};

class Subscription {
public:
    // Called on a COM thread, one call at a time.
    using Handler = std::function<void(DataChange&&)>;

    Subscription() = default;
    ~Subscription() { stop(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Adds an active group and the items; raises Failure when the group, its items or the
    // connection point cannot be had. addErrors() then tells each item's result; the items
    // that failed are not in the group. The update rate the server granted is revisedRate().
    void start(IOPCServer& server, const std::vector<std::wstring>& ids, DWORD rate, float deadband, bool useDeadband,
               Handler handler);
    // Unadvises the sink and removes the group; harmless when not started.
    void stop() noexcept;

    const std::vector<HRESULT>& addErrors() const noexcept { return addErrors_; }
    DWORD revisedRate() const noexcept { return revisedRate_; }

private:
    fxl::ComPtr<IOPCServer> server_;
    fxl::ComPtr<IUnknown> group_;
    fxl::ComPtr<IConnectionPoint> point_;
    fxl::ComPtr<IOPCDataCallback> sink_; // always a DataSink of subscription.cpp
    OPCHANDLE groupHandle_ = 0;
    DWORD cookie_ = 0;
    DWORD revisedRate_ = 0;
    std::vector<HRESULT> addErrors_;
};

} // namespace opcclient
