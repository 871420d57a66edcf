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
    // Last thing in the object's destructor.
    void leave(IUnknown* identity) noexcept;
    // Kept for the life of the process (interface_keeper): neither counted nor disconnected.
    void keep(IUnknown* identity) noexcept;
    std::vector<IUnknown*> kept() const;
    // The objects not kept.
    long size() const noexcept;

    // CoDisconnectObject on every object not kept that still has a reference (one is held
    // meanwhile); gives how many it disconnected.
    std::size_t disconnectAll() noexcept;

private:
    struct Entry {
        IUnknown* identity;
        std::atomic<LONG>* count;
        bool kept = false;
    };

    mutable std::mutex lock_;
    std::vector<Entry> objects_;
};

} // namespace fxl::opc
