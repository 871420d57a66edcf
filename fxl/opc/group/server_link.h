#pragma once
// A group's way back to the server object that owns it. The link does not keep the server
// object alive: the object cuts it when it is destroyed, after which nothing reaches it.

#include <mutex>
#include <shared_mutex>

#include "fxl/os/win32/srw_lock.h"

namespace fxl::opc {

class FerroxBase;

class ServerLink {
public:
    explicit ServerLink(FerroxBase& server) noexcept : server_(&server) {}
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Runs fn(FerroxBase&) while the server object lives and gives true; false once it has gone.
    // The server object waits for a running fn before it goes. Do not nest.
    template <class Fn>
    bool with(Fn&& fn)
    {
        std::shared_lock lock(lock_);
        if (!server_)
            return false;
        fn(*server_);
        return true;
    }

    void cut() noexcept
    {
        std::unique_lock lock(lock_);
        server_ = nullptr;
    }

private:
    os::win32::SrwLock lock_;
    FerroxBase* server_;
};

} // namespace fxl::opc
