#pragma once
// The COM side of Ferrox's start-up and shutdown: the address space made ready, the
// server registered in the registry and its class object registered with COM.

#include <memory>

#include "fxl/opc/server_kind.h"

namespace ferrox {

class ComServer {
public:
    ComServer() = default;
    ~ComServer() { stop(); }
    ComServer(const ComServer&) = delete;
    ComServer& operator=(const ComServer&) = delete;

    // Final-constructs the address space, fills the server kind and writes the
    // registration; a registration failure is dropped. False when the server kind could
    // not be made.
    bool prepare() noexcept;
    // Registers the class object in the multithreaded apartment; true on success.
    bool registerClassObject() noexcept;
    // Revokes the class object and leaves the apartment when registered; drops the kind.
    void stop() noexcept;

    const fxl::opc::ServerKind* serverKind() const noexcept { return kind_.get(); }

private:
    std::unique_ptr<fxl::opc::ServerKind> kind_;
};

} // namespace ferrox
