/*
 * Turns an item id into the texts of the monitor list, and joins given data into the status bar's
 * text and a node's title. The item functions look the leaf up through leafOf at each call and
 * keep nothing, so two columns of one row may come from different moments. For the Value column,
 * monitorValueText runs the stale check first and then hands over to valueText or qualityText.
 * portStatusText and nodeSettingsText use only what the caller passes in.
 */
#include "ferrox/shell/monitor_text.h"

#include <cwchar>

#include "ferrox/acquisition/tag_value.h"
#include "ferrox/shell/statistics_text.h"
#include "fxl/os/win32/local_time.h"
#include "fxl/opc/address_space/address_space.h"
#include "idl/opc_constants.h"

namespace ferrox {
namespace {

using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::TagPtr;

// An empty id gives null without a lookup; each caller must handle null.
TagPtr leafOf(std::wstring_view id)
{
    return id.empty() ? nullptr : AddressSpace::getInstance().findLeaf(id);
}

std::wstring formatted(const wchar_t* format, auto value)
{
    // Room for the longest %f text: the largest double has 309 digits before the point, plus a
    // sign, the point and six decimals.
    wchar_t buffer[512];
    const int n = std::swprintf(buffer, sizeof buffer / sizeof buffer[0], format, value);
    // swprintf returns a negative number when it fails or the text does not fit; the result is
    // then empty.
    return n > 0 ? std::wstring(buffer, static_cast<std::size_t>(n)) : std::wstring();
}

} // namespace

std::wstring valueText(std::wstring_view id)
{
    const TagPtr leaf = leafOf(id);
    if (!leaf)
        return std::wstring();
    VARIANT v;
    ::VariantInit(&v);
    std::wstring text;
    if (SUCCEEDED(leaf->getValue(&v))) {
        // The variant's own vt picks the union member to read. A type without a case leaves the
        // text empty.
        switch (v.vt) {
        case VT_I4: text = formatted(L"%i", static_cast<int>(v.lVal)); break;
        case VT_R4: text = formatted(L"%f", static_cast<double>(v.fltVal)); break;
        case VT_R8: text = formatted(L"%f", v.dblVal); break;
        // SysStringLen gives the stored length, so embedded nulls are kept; a null BSTR stands for
        // an empty string.
        case VT_BSTR: text = v.bstrVal ? std::wstring(v.bstrVal, ::SysStringLen(v.bstrVal)) : std::wstring(); break;
        // Whether plain char is signed depends on the compiler's settings; the cast makes 0xFF
        // show as -1 either way.
        case VT_I1: text = formatted(L"%i", static_cast<int>(static_cast<signed char>(v.cVal))); break;
        case VT_I2: text = formatted(L"%i", static_cast<int>(v.iVal)); break;
        case VT_UI2: text = formatted(L"%u", static_cast<unsigned>(v.uiVal)); break;
        case VT_UI4: text = formatted(L"%lu", static_cast<unsigned long>(v.ulVal)); break;
        case VT_I8: text = formatted(L"%lld", static_cast<long long>(v.llVal)); break;
        // VARIANT_TRUE is -1, so the number itself is not printed.
        case VT_BOOL: text = v.boolVal != VARIANT_FALSE ? L"1" : L"0"; break;
        default: break;
        }
    }
    ::VariantClear(&v);
    // Units follow only a text that is there, so a failed read shows no lone unit. "12" with units
    // "bar" becomes "12 bar".
    if (const auto units = leaf->getEngineeringUnits(); units && !units->units.empty() && !text.empty())
        text += L" " + units->units;
    return text;
}

std::wstring qualityText(std::wstring_view id)
{
    const TagPtr leaf = leafOf(id);
    // Without a leaf the quality is 0, which the switch below turns into "Bad".
    const unsigned quality = leaf ? leaf->getQuality() : 0;
    // By the quality's status bits: a bad quality with a reason (0x0C, 0x18) is bad.
    switch (quality & OPC_QUALITY_MASK) {
    case OPC_QUALITY_GOOD: return L"Good";
    case OPC_QUALITY_BAD: return L"Bad";
    default: return L"Uncertain";
    }
}

std::wstring typeName(VARTYPE type)
{
    switch (type) {
    case VT_I4: return L"Long";
    case VT_R4: return L"Float";
    case VT_R8: return L"Double";
    case VT_BSTR: return L"String";
    case VT_I1: return L"Byte";
    case VT_I2: return L"Short";
    case VT_UI2: return L"Word";
    case VT_UI4: return L"DWord";
    case VT_I8: return L"LLong";
    case VT_BOOL: return L"Boolean";
    default: return std::wstring();
    }
}

std::wstring typeText(std::wstring_view id)
{
    return id.empty() ? std::wstring() : typeName(modbus::getTagDataType(id));
}

std::wstring monitorValueText(std::wstring_view id)
{
    const TagPtr leaf = leafOf(id);
    // Stays 0 without a leaf, so the Value column then reads "Bad" through qualityText.
    std::uint16_t quality = 0;
    if (leaf) {
        // The stale check may lower the quality: read it with the value.
        leaf->checkStale();
        quality = leaf->getQuality();
    }
    // Only the status bits decide: 0xD8 is good with a sub-status, masks to 0xC0 and still shows
    // the value.
    return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD ? valueText(id) : qualityText(id);
}

std::wstring shortName(std::wstring_view id)
{
    const std::wstring delimiter = AddressSpace::getInstance().getDelimiter();
    const auto at = id.rfind(delimiter);
    // Without a delimiter the whole id is the name. With "." as delimiter, "Line1.Pump1.Flow"
    // gives "Flow".
    return std::wstring(at == std::wstring_view::npos ? id : id.substr(at + delimiter.size()));
}

std::wstring portStatusText(std::wstring_view status, const std::vector<std::wstring>& lostPorts)
{
    std::wstring text(status);
    if (lostPorts.empty())
        return text;
    text += L" no connection on ";
    for (std::size_t i = 0; i < lostPorts.size(); ++i) {
        if (i != 0)
            text += L", ";
        text += lostPorts[i];
    }
    return text + L" - trying again";
}

std::wstring monitorQualityText(std::wstring_view id)
{
    const TagPtr leaf = leafOf(id);
    // Unlike qualityText, a missing leaf leaves the column empty instead of counting as bad.
    return leaf ? qualityName(leaf->getQuality()) : std::wstring();
}

std::wstring monitorTimeText(std::wstring_view id)
{
    const TagPtr leaf = leafOf(id);
    return leaf ? fxl::os::win32::localTimeText(leaf->getTimeStamp()) : std::wstring();
}

} // namespace ferrox

namespace ferrox {

std::wstring nodeSettingsText(const NodeSettingsView& node)
{
    std::wstring text(node.name);
    // Each protocol uses its own fields: 1 takes port and speed, 2 takes ipAddress and tcpPort.
    // Both show slave, which is called the unit under TCP.
    switch (node.protocol) {
    case 1:
        text += L": Modbus RTU, ";
        text += node.port;
        text += L", " + std::to_wstring(node.speed) + L" baud, slave " + std::to_wstring(node.slave);
        break;
    case 2:
        text += L": Modbus TCP, ";
        text += node.ipAddress;
        text += L":" + std::to_wstring(node.tcpPort) + L", unit " + std::to_wstring(node.slave);
        break;
    default:
        text += L": no protocol";
    }
    // The two endings are independent and may both appear, in this order.
    if (node.simulate)
        text += L", simulated";
    if (node.portUnavailable)
        text += L", port not available";
    return text;
}

} // namespace ferrox
