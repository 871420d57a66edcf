#pragma once
// The COM side of Ferrox's start-up and shutdown: the address space made ready, the server
// kind filled and registered in the registry, and its class object registered with COM.
// The server tree owns the kind.

#include <memory>

#include "fxl/opc/server/server_kind.h"

namespace ferrox {

// Final-constructs the address space, fills the server kind and writes the registration; a
// registration failure is dropped. Null when the server kind could not be made.
std::unique_ptr<fxl::opc::ServerKind> prepareServerKind() noexcept;
// Registers the class object in the multithreaded apartment; true on success.
bool registerClassObject(fxl::opc::ServerKind& kind) noexcept;
// Revokes the class object, ends serving the clients that hold objects and leaves the
// apartment, when registered. False when something of the server still ran after its bound.
bool revokeClassObject(fxl::opc::ServerKind& kind) noexcept;

} // namespace ferrox
