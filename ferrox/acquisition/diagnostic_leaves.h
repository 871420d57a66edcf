#pragma once
// The polling's counters as read-only leaves that clients browse, read and subscribe to. Every
// Modbus node has a branch "Diagnostics" (with the quotes) of its own; the lines and connections
// have theirs under a top-level branch of that name. No configured name can hold a double
// quote, so neither can be taken by a node or tag of a configuration.

#include "ferrox/modbus/link_statistics.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fxl::opc::address_space {
class AddressSpace;
}

namespace ferrox::modbus {

class ModbusPort;

inline constexpr std::wstring_view diagnosticsBranch = L"\"Diagnostics\"";

// "COM7" for a serial port; "127-0-0-1:502" for a connection (its dots would be delimiters).
std::wstring lineBranchName(const ModbusPort& port);

// The short ids of the counter leaves, in the order they are added.
std::vector<std::wstring> counterLeafNames(bool ofNode);

class DiagnosticLeaves {
public:
    using AddressSpace = fxl::opc::address_space::AddressSpace;
    struct Node {
        std::wstring itemId;
        std::shared_ptr<NodeDiagnostics> diagnostics;
    };

    explicit DiagnosticLeaves(std::chrono::milliseconds period = std::chrono::seconds(1)) : period_(period) {}

    // At most once a period: each node's and each port's branch is made when it is missing and
    // its leaves take the counters' values (a leaf whose value stays is not stored again); the
    // branches of ports that no node holds any more go.
    void publish(AddressSpace& space, const std::vector<Node>& nodes,
                 const std::vector<std::shared_ptr<ModbusPort>>& ports);
    // A publish now would store: the period since the last one has passed.
    bool due() const noexcept { return std::chrono::steady_clock::now() >= next_; }

private:
    const std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point next_{};
    std::vector<std::wstring> lines_; // the port branches made, by full id
};

} // namespace ferrox::modbus
