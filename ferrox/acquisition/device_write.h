#pragma once
// A client's value for a tag that writes to its device, made the request that writes it: the
// tag's encoding, word order and scaling undone, a coil 0 or 1.

#include "ferrox/modbus/register_value.h"
#include "ferrox/modbus/transaction.h"
#include "ferrox/modbus/write_request.h"

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <optional>

namespace ferrox::modbus {

struct WriteTarget {
    std::uint8_t unit = 0;
    std::int32_t objectType = 0; // a coil (1) or holding register (3)
    std::int32_t address = 0;
    ValueFormat format;
};

// The request for `value` (of the leaf's canonical type); empty for a value the tag cannot
// hold on the device: out of the encoding's range, a coil neither 0 nor 1 (after scaling), a
// text too long, or a target that takes no writes.
std::optional<WriteRequest> writeRequestFor(const WriteTarget& target, const VARIANT& value);

// The result code a client gets for a write that ended so.
HRESULT writeResultCode(const WriteResult& result) noexcept;

} // namespace ferrox::modbus
