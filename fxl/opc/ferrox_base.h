#pragma once
// State that all interface parts of one server object share.

#include <windows.h>

#include <mutex>

#include "fxl/opc/address_space/tag.h"

namespace fxl::opc {

class FerroxBase {
public:
    FerroxBase() = default;
    FerroxBase(const FerroxBase&) = delete;
    FerroxBase& operator=(const FerroxBase&) = delete;

    // Serializes the IOPCServer methods but GetErrorString, and the IOPCItemIO methods.
    std::mutex serverLock;

    // Groups of this server object; it has none until groups can be added.
    DWORD groupCount() const noexcept { return 0; }

    // The branch both browse interfaces stand on, and the root it starts at. The position is
    // read and replaced under positionLock only.
    std::mutex positionLock;
    address_space::TagPtr browsePosition;
    address_space::TagPtr browseRoot;
};

} // namespace fxl::opc
