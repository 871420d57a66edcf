/*
 * Carries a client's write from a tag to its device: TagWriter holds the route weakly, and the
 * route looks up the target, builds the request and sends it until cut() empties it.
 */
#include "ferrox/config/tag_writer.h"

#include "idl/opc_error.h"

namespace ferrox::config {

void WriteRoute::cut()
{
    std::lock_guard lock(mutex_);
    lookup_ = nullptr;
    send_ = nullptr;
}

HRESULT WriteRoute::write(const std::wstring& itemId, const VARIANT& value)
{
    std::optional<DeviceTarget> target;
    DeviceSend send;
    {
        std::lock_guard lock(mutex_);
        if (!lookup_ || !send_)
            return FX_E_DEVICE_UNAVAILABLE;
        target = lookup_(itemId);
        // The copy lets the send run outside the mutex, so a slow device holds up neither cut()
        // nor other writes.
        send = send_;
    }
    if (!target)
        return OPC_E_UNKNOWNITEMID;
    const auto request = modbus::writeRequestFor(target->target, value);
    if (!request)
        return OPC_E_RANGE;
    if (!target->port)
        return FX_E_DEVICE_UNAVAILABLE;
    return modbus::writeResultCode(send(target->port, *request));
}

// An exception leaving a noexcept function would end the program, so each becomes a result code.
HRESULT TagWriter::write(const VARIANT& value) noexcept
{
    try {
        const auto route = route_.lock();
        return route ? route->write(itemId_, value) : FX_E_DEVICE_UNAVAILABLE;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

} // namespace ferrox::config
