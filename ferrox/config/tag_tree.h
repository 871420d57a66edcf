#pragma once
// One record of the configuration (a node or a tag) and the codes it carries.

#include "ferrox/modbus/register_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ferrox::modbus {
class ModbusPort;
struct NodeDiagnostics;
}

namespace ferrox::config {

// How a tag's value is read beyond its object and data type: the encoding, word order and
// scaling of its registers, and its engineering units. All default for a tag as ever.
struct TagFormat {
    modbus::ValueFormat value;
    std::wstring units;
    // A client's write goes to the device (coils and holding registers only); off, it stays in
    // the leaf until the next poll.
    bool toDevice = false;

    // Read as ever; the device writes aside.
    bool isPlain() const noexcept { return value == modbus::ValueFormat{} && units.empty(); }
    // Whether tagFormatProblem has anything to look at.
    bool isChecked() const noexcept { return !isPlain() || toDevice; }
    bool operator==(const TagFormat&) const = default;
};

struct tagTree {
    std::wstring itemId;
    std::wstring parentId; // empty at top level
    std::uint8_t isTag = 0;
    std::uint8_t simulate = 0; // nodes only
    std::uint8_t writable = 0; // tags only: the leaf has the writeable right
    std::int32_t protocol = 0;
    std::int32_t objectType = 0;
    std::int32_t slave = 0;
    std::int32_t address = 0;
    TagFormat format; // tags only
    // A Modbus RTU node's open port, shared by the nodes on the same line and by copies.
    std::shared_ptr<modbus::ModbusPort> port;
    // A Modbus node's statistics and set-aside rule, shared by copies.
    std::shared_ptr<modbus::NodeDiagnostics> diagnostics;
};

// Object types, equal to the Modbus read function codes.
enum ObjectType : std::int32_t {
    objectNone = 0,
    objectCoil = 1,
    objectDiscreteInput = 2,
    objectHoldingRegister = 3,
    objectInputRegister = 4,
};

// Access rights of a tag's leaf for its object type: 3 for 0, 1 and 3, else 1.
std::uint32_t accessRightsFor(std::int32_t objectType) noexcept;
// "Modbus RTU" for 1, "Modbus TCP" for 2, "None" otherwise.
std::wstring_view protocolText(std::int32_t protocol) noexcept;
// True for the data types a tag may have: 3, 4, 5, 8 and 16; with a format that is not plain
// also 2, 11, 18, 19 and 20.
bool isTagDataType(std::uint32_t dataType) noexcept;
bool isTagDataType(std::uint32_t dataType, const TagFormat& format) noexcept;
// True for 2, 11, 18, 19 and 20 (Short, Boolean, Word, DWord, LLong): types of encoded tags only.
bool needsFormat(std::uint32_t dataType) noexcept;
// Why a tag with this format cannot be added with this object type, address and data type;
// empty when it can.
std::wstring tagFormatProblem(const TagFormat& format, std::int32_t objectType,
                              std::int32_t address, std::uint16_t dataType);

// Results of the editing operations.
enum Result : int {
    resultOk = 0,
    resultNoServer = -1,
    resultInvalidParent = -2,
    resultBadDataType = -3,
    resultNoParent = -4,
    resultInvalidName = -5,
    resultExists = -6,
    resultFailed = -7,
};

// The text appended to "An error has occurred. " for a result code; empty for 0, -7 and codes
// without a text.
std::wstring_view resultText(int code) noexcept;
// The whole message shown for a failed edit.
std::wstring errorMessage(int code);
// The same with `detail` in place of a code's own text.
std::wstring errorMessage(std::wstring_view detail);
// Why a Modbus RTU node was refused whose port other nodes hold open at another speed.
std::wstring portSpeedConflictText(std::wstring_view portName, std::uint32_t speed);
// Why a configuration file was read only up to a line.
std::wstring overlongLineText(std::size_t lineNumber, std::size_t maxLength);

// Why a Modbus TCP node cannot be added at this address and TCP port; empty when it can.
std::wstring tcpAddressProblem(std::wstring_view ipAddress, std::int64_t tcpPort);

inline constexpr std::wstring_view errorCaption = L"Korvex.OPC";

} // namespace ferrox::config
