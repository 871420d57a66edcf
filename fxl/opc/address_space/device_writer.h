#pragma once
// What carries a client's write on to the device behind a leaf, for the leaves the configuration
// marks so.

#include <windows.h>
#include <oaidl.h>

namespace fxl::opc::address_space {

class DeviceWriter {
public:
    virtual ~DeviceWriter() = default;
    // Sends `value` (of the leaf's canonical type) to the device and waits, with a bound, for
    // its answer: S_OK only once the device has confirmed it, else why not.
    virtual HRESULT write(const VARIANT& value) noexcept = 0;
};

} // namespace fxl::opc::address_space
