/*
 * Turns a client's VARIANT into a Modbus write request, and the end of that write into an HRESULT
 * for the client. writeRequestFor first brings the value into a RegisterValue, then takes one of
 * two ways: coilState for a coil, encodeRegisters for holding registers. A value or target that
 * does not fit gives an empty optional at the step that finds it, before a request is built.
 */
#include "ferrox/acquisition/device_write.h"

#include "ferrox/modbus/frame.h"
#include "idl/opc_error.h"

#include <cmath>
#include <string>
#include <vector>

namespace ferrox::modbus {
namespace {

std::optional<RegisterValue> registerValueOf(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I1: return std::int64_t{static_cast<signed char>(v.cVal)};
    case VT_I2: return std::int64_t{v.iVal};
    case VT_I4: return std::int64_t{v.lVal};
    case VT_I8: return std::int64_t{v.llVal};
    case VT_UI1: return std::uint64_t{v.bVal};
    case VT_UI2: return std::uint64_t{v.uiVal};
    case VT_UI4: return std::uint64_t{v.ulVal};
    case VT_UI8: return std::uint64_t{v.ullVal};
    case VT_R4: return double{v.fltVal};
    case VT_R8: return v.dblVal;
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    // A null BSTR counts as an empty text. The length comes from the BSTR itself, so null
    // characters inside the text are kept.
    case VT_BSTR: return std::wstring(v.bstrVal ? v.bstrVal : L"", v.bstrVal ? ::SysStringLen(v.bstrVal) : 0);
    default: return std::nullopt;
    }
}

double asDouble(const RegisterValue& value)
{
    if (const auto* i = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&value))
        return static_cast<double>(*u);
    if (const auto* d = std::get_if<double>(&value))
        return *d;
    if (const auto* b = std::get_if<bool>(&value))
        return *b ? 1.0 : 0.0;
    // A text has no number here; NAN makes coilState refuse it through its isfinite check.
    return NAN;
}

// A coil reads 0 or 1, scaled when the format says so: only the values those give are written.
std::optional<bool> coilState(const ValueFormat& format, const RegisterValue& value)
{
    if (const auto* b = std::get_if<bool>(&value); b && !format.scaling)
        return *b;
    const double eu = asDouble(value);
    if (!std::isfinite(eu))
        return std::nullopt;
    // Undoes the scaling before the comparison: if raw 1 is shown as 100, a client writes 100 to
    // switch the coil on, and 50 is refused.
    const double raw = format.scaling ? unscale(*format.scaling, eu) : eu;
    constexpr double tolerance = 1e-9;
    if (std::fabs(raw) <= tolerance)
        return false;
    if (std::fabs(raw - 1.0) <= tolerance)
        return true;
    return std::nullopt;
}

} // namespace

std::optional<WriteRequest> writeRequestFor(const WriteTarget& target, const VARIANT& value)
{
    if (target.address < 0 || target.address > 0xFFFF)
        return std::nullopt;
    const auto address = static_cast<std::uint16_t>(target.address);
    const std::optional<RegisterValue> v = registerValueOf(value);
    if (!v)
        return std::nullopt;
    if (target.objectType == functionReadCoils) {
        const auto on = coilState(target.format, *v);
        if (!on)
            return std::nullopt;
        return coilWrite(target.unit, address, *on);
    }
    if (target.objectType != functionReadHoldingRegisters || target.format.encoding == Encoding::bit)
        return std::nullopt;
    std::vector<std::uint8_t> registers(2u * registerCount(target.format));
    // The last register must still lie within the 16-bit address range: address 65535 takes one
    // register (65536 in all), but two would make 65537 and are refused.
    if (target.address + registers.size() / 2 > 0x10000 || registers.size() / 2 > maxWriteRegisters)
        return std::nullopt;
    // The vector starts as zeros and only the low byte is set, so -1 is sent as 00 FF, not as the
    // sign-extended FF FF.
    if (target.format == ValueFormat{} && value.vt == VT_I1) {
        // A Byte is the register's low 8 bits, read as signed.
        registers[1] = static_cast<std::uint8_t>(value.cVal);
    } else if (!encodeRegisters(target.format, *v, registers)) {
        return std::nullopt;
    }
    return registerWrite(target.unit, address, registers);
}

HRESULT writeResultCode(const WriteResult& result) noexcept
{
    switch (result.status) {
    case WriteStatus::confirmed:
        return S_OK;
    case WriteStatus::exception:
        switch (result.exceptionCode) {
        case 1: return FX_E_MODBUS_ILLEGAL_FUNCTION;
        case 2: return FX_E_MODBUS_ILLEGAL_ADDRESS;
        case 3: return FX_E_MODBUS_ILLEGAL_VALUE;
        case 4: return FX_E_MODBUS_DEVICE_FAILURE;
        default: return FX_E_MODBUS_EXCEPTION;
        }
    case WriteStatus::badReply:
        return FX_E_DEVICE_BADREPLY;
    case WriteStatus::timeout:
        return FX_E_DEVICE_TIMEOUT;
    case WriteStatus::unavailable:
        // Leaves the switch for the last return, which also serves a status that matches no case.
        break;
    }
    return FX_E_DEVICE_UNAVAILABLE;
}

} // namespace ferrox::modbus
