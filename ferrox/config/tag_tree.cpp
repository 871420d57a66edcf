/*
 * Holds the rules for what a tag may be and the wording of the messages shown when an edit or a
 * load is refused. The functions keep no state. Data types pass through two number lists, the
 * second of which counts only with a format that is not plain. The problem functions stop at the
 * first fault found and return its text, so an empty string means accepted. Result codes become
 * text first and then get the common error prefix.
 */
#include "ferrox/config/tag_tree.h"

#include "ferrox/config/koc_line.h"
#include "ferrox/transport/tcp_address.h"

#include <algorithm>

namespace ferrox::config {

// The result is a set of OPC access bits, 1 for readable and 2 for writeable, so 3 is both.
// Discrete inputs, input registers and unknown types fall to the default and stay read-only.
std::uint32_t accessRightsFor(std::int32_t objectType) noexcept
{
    switch (objectType) {
    case objectNone:
    case objectCoil:
    case objectHoldingRegister:
        return 3;
    default:
        return 1;
    }
}

std::wstring_view protocolText(std::int32_t protocol) noexcept
{
    switch (protocol) {
    case 1:
        return L"Modbus RTU";
    case 2:
        return L"Modbus TCP";
    default:
        return L"None";
    }
}

bool isTagDataType(std::uint32_t dataType) noexcept
{
    // These are VARTYPE numbers: 8 is VT_BSTR, for example, and 5 is VT_R8.
    switch (dataType) {
    case 3:
    case 4:
    case 5:
    case 8:
    case 16:
        return true;
    default:
        return false;
    }
}

bool needsFormat(std::uint32_t dataType) noexcept
{
    switch (dataType) {
    case 2:
    case 11:
    case 18:
    case 19:
    case 20:
        return true;
    default:
        return false;
    }
}

bool isTagDataType(std::uint32_t dataType, const TagFormat& format) noexcept
{
    // Units alone make a format not plain, so type 18 passes with units set; toDevice alone does
    // not, and 18 is then refused.
    return isTagDataType(dataType) || (!format.isPlain() && needsFormat(dataType));
}

// Checks run in order: encoding and scaling, units, then writing to the device. Only the first
// problem is reported.
std::wstring tagFormatProblem(const TagFormat& format, std::int32_t objectType,
                              std::int32_t address, std::uint16_t dataType)
{
    using modbus::FormatProblem;
    const bool registers = objectType == objectHoldingRegister || objectType == objectInputRegister;
    // A plain format is a tag as ever, whatever its type.
    const modbus::FormatProblem problem =
        format.isPlain() ? modbus::FormatProblem::none
                         : modbus::checkFormat(format.value, static_cast<std::uint32_t>(address), registers, dataType);
    // Only none leaves the switch, so the units and device checks below still run for it.
    switch (problem) {
    case FormatProblem::none:
        break;
    case FormatProblem::bitRange:
        return L"The bit must be 0 to 15.";
    case FormatProblem::pastLastAddress:
        return L"The value's registers run past address 65535.";
    case FormatProblem::textLength:
        return L"The string length must be 1 to 125 registers.";
    case FormatProblem::rawRange:
        return L"The raw low and raw high of the scaling must differ.";
    case FormatProblem::notFinite:
        return L"The scaling needs four finite numbers.";
    case FormatProblem::notRegister:
        return L"Only holding and input registers take an encoding.";
    case FormatProblem::textScaled:
        return L"A text cannot be scaled.";
    case FormatProblem::typeMismatch:
        return L"The data type cannot hold the values of this encoding.";
    }
    if (format.units.find_first_of(L"\"\r\n") != std::wstring::npos)
        return L"The units must not contain a double quote or a line end.";
    // toDevice is no part of isPlain(), so this also applies to a plain format: a plain tag on an
    // input register (4) passes the switch and is refused here.
    if (format.toDevice) {
        if (objectType != objectCoil && objectType != objectHoldingRegister)
            return L"Only coils and holding registers can be written to the device.";
        if (format.value.encoding == modbus::Encoding::bit)
            return L"A bit of a register cannot be written to the device: mark the register instead.";
        if (dataType == modbus::vtBstr && format.value.encoding != modbus::Encoding::text)
            return L"A String tag is written to the device only with the text encoding.";
    }
    return {};
}

// resultFailed (-7) has no text because its reason varies; errorMessage(-7) gives the bare prefix,
// and the overload taking a detail can carry the reason.
std::wstring_view resultText(int code) noexcept
{
    switch (code) {
    case resultNoServer:
        return L"Cannot create server object.";
    case resultInvalidParent:
        return L"Invalid parent name.";
    case resultBadDataType:
        return L"Unauthorized data type.";
    case resultNoParent:
        return L"The specified parent does not exist.";
    case resultInvalidName:
        return L"Invalid name.";
    case resultExists:
        return L"Node/Tag already exists.";
    default:
        return {};
    }
}

std::wstring errorMessage(int code)
{
    return errorMessage(resultText(code));
}

std::wstring errorMessage(std::wstring_view detail)
{
    std::wstring text = L"An error has occurred. ";
    text += detail;
    return text;
}

// lineNumber is the line that was too long: with 12, lines up to 11 were read.
std::wstring overlongLineText(std::size_t lineNumber, std::size_t maxLength)
{
    return L"Line " + std::to_wstring(lineNumber) + L" of the configuration file is longer than " +
           std::to_wstring(maxLength) + L" characters; the file was read up to the line before it.";
}

std::wstring portSpeedConflictText(std::wstring_view portName, std::uint32_t speed)
{
    std::wstring text = L"The port ";
    text += portName;
    text += L" is already in use at ";
    text += std::to_wstring(speed);
    text += L" baud.";
    return text;
}

// The address is checked before the port, so a wrong pair reports the address. The 64-bit port
// keeps a large number from wrapping into range: 4294967298 stays itself instead of becoming 2.
std::wstring tcpAddressProblem(std::wstring_view ipAddress, std::int64_t tcpPort)
{
    if (!transport::parseIpv4(ipAddress))
        return L"The IP address \"" + std::wstring(ipAddress) + L"\" is not an IPv4 address (four numbers 0 to 255).";
    if (!transport::isTcpPort(tcpPort))
        return L"The TCP port " + std::to_wstring(tcpPort) + L" is outside 1 to 65535.";
    return {};
}

} // namespace ferrox::config
