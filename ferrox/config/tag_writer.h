#pragma once
// The device writer of a tag marked to write to its device: at each write it looks up the tag's
// node (its port and unit) in the record table, so that a write after the tag or its node went is
// refused, and hands the request to the polling of the node's line or connection.

#include "ferrox/acquisition/device_write.h"
#include "fxl/opc/address_space/device_writer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ferrox::modbus {
class ModbusPort;
}

namespace ferrox::config {

using DeviceSend = std::function<modbus::WriteResult(const std::shared_ptr<modbus::ModbusPort>& port,
                                                     const modbus::WriteRequest& request)>;

// Where a marked tag's writes go now: its node's port (null when the node has none) and unit.
struct DeviceTarget {
    std::shared_ptr<modbus::ModbusPort> port;
    modbus::WriteTarget target;
};

// The tree's part that its tags' writers reach; cut when the tree goes.
class WriteRoute {
public:
    using Lookup = std::function<std::optional<DeviceTarget>(const std::wstring& itemId)>;
    WriteRoute(Lookup lookup, DeviceSend send) : lookup_(std::move(lookup)), send_(std::move(send)) {}
    // Waits for the look-ups under way; none starts after it.
    void cut();
    HRESULT write(const std::wstring& itemId, const VARIANT& value);

private:
    std::mutex mutex_;
    Lookup lookup_;
    DeviceSend send_;
};

class TagWriter : public fxl::opc::address_space::DeviceWriter {
public:
    TagWriter(std::weak_ptr<WriteRoute> route, std::wstring itemId)
        : route_(std::move(route)), itemId_(std::move(itemId))
    {
    }
    HRESULT write(const VARIANT& value) noexcept override;

private:
    const std::weak_ptr<WriteRoute> route_;
    const std::wstring itemId_;
};

} // namespace ferrox::config
