#pragma once
// The COM objects of one class alive in the process, so that an orderly end can cut each off
// from the clients that hold it (CoDisconnectObject): their later calls fail, and the
// references their stubs held are let go.

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace fxl::opc {

class LiveObjects {
public:
    // Never destroyed, so that no static destructor meets objects that clients still hold.
    LiveObjects() = default;
    LiveObjects(const LiveObjects&) = delete;
    LiveObjects& operator=(const LiveObjects&) = delete;

    // From the object's constructor: its identity and the count its AddRef and Release move.
    void enter(IUnknown* identity, std::atomic<LONG>& count);
    // First thing in the object's destructor.
    void leave(IUnknown* identity) noexcept;
    long size() const noexcept;

    // CoDisconnectObject on every object that still has a reference (one is held meanwhile);
    // gives how many it disconnected.
    std::size_t disconnectAll() noexcept;

private:
    struct Entry {
        IUnknown* identity;
        std::atomic<LONG>* count;
    };

    mutable std::mutex lock_;
    std::vector<Entry> objects_;
};

} // namespace fxl::opc
