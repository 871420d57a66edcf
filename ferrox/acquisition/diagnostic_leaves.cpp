/*
 * Publishes the link statistics of nodes and ports as leaves of the address space. The table from
 * counters() drives it all: ensureBranch makes a leaf for each entry, store fills the leaves by
 * the same names, and counterLeafNames lists them. DiagnosticLeaves::publish takes one snapshot
 * per branch, so the leaves of a branch come from the same moment, and remembers the port branches
 * in lines_ to remove those whose port is gone. Its period limits how often this work is done.
 */
#include "ferrox/acquisition/diagnostic_leaves.h"

#include "ferrox/transport/modbus_port.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/os/win32/com/variant.h"
#include "fxl/os/win32/local_time.h"
#include "idl/opc_constants.h"

#include <algorithm>
#include <functional>

namespace ferrox::modbus {
namespace {

using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::TagPtr;
using fxl::os::win32::com::Variant;
using Snapshot = LinkStatisticsSnapshot;

// One row of the table: how a leaf is named and typed, and how its value is taken from a snapshot.
// The Variant that `value` returns must have the type given in `type`, since the leaf is created
// with that type.
struct Counter {
    std::wstring name;
    std::wstring description;
    VARTYPE type;
    std::function<Variant(const Snapshot&, bool setAside)> value;
    // True for a counter that has a meaning for a node but not for a line; line branches then go
    // without the leaf.
    bool nodeOnly = false;
};

Variant count(std::uint64_t n)
{
    Variant v;
    // VT_I4 is signed 32-bit, so a larger count stays at the top instead of turning negative:
    // 3000000000 is shown as 2147483647.
    v = static_cast<std::int32_t>(std::min<std::uint64_t>(n, INT32_MAX));
    return v;
}

Variant milliseconds(std::chrono::microseconds t)
{
    Variant v;
    v.vt = VT_R8;
    // Divides as a floating-point number to keep the fraction: 12345 microseconds become 12.345.
    v.dblVal = static_cast<double>(t.count()) / 1000.0;
    return v;
}

Variant flag(bool on)
{
    Variant v;
    v.vt = VT_BOOL;
    v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

Variant text(const std::wstring& s)
{
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return v;
}

const std::vector<Counter>& counters()
{
    // Built once, on the first call, and shared from then on. The order of the rows is the order
    // in which the leaves are added.
    static const std::vector<Counter> all = [] {
        std::vector<Counter> c{
            {L"Requests", L"Requests sent", VT_I4, [](const Snapshot& s, bool) { return count(s.requests); }},
            {L"GoodReplies", L"Good replies", VT_I4, [](const Snapshot& s, bool) { return count(s.good); }},
            {L"Timeouts", L"Requests not answered within their time-out", VT_I4,
             [](const Snapshot& s, bool) { return count(s.timeouts); }},
            {L"BadCrc", L"Replies with a wrong CRC", VT_I4, [](const Snapshot& s, bool) { return count(s.badCrc); }},
            {L"BadLength", L"Replies of a wrong length or byte count", VT_I4,
             [](const Snapshot& s, bool) { return count(s.badLength); }},
            {L"BadUnit", L"Replies of another unit or function", VT_I4,
             [](const Snapshot& s, bool) { return count(s.badUnit); }},
            {L"BadTransaction", L"Modbus TCP replies of another transaction", VT_I4,
             [](const Snapshot& s, bool) { return count(s.mismatches); }},
            {L"Exceptions", L"Exception replies, all codes", VT_I4,
             [](const Snapshot& s, bool) { return count(s.exceptions()); }},
        };
        // Starts at 1 because slot 0 of exceptionsByCode holds the codes too high for a slot of
        // their own; ExceptionOther shows that one. The lambda captures `code` by value, as it
        // runs long after the loop has ended.
        for (std::size_t code = 1; code < countedExceptionCodes; ++code)
            c.push_back({L"Exception" + std::to_wstring(code),
                         L"Exception replies with code " + std::to_wstring(code), VT_I4,
                         [code](const Snapshot& s, bool) { return count(s.exceptionsByCode[code]); }});
        c.push_back({L"ExceptionOther", L"Exception replies with a code above " +
                                            std::to_wstring(countedExceptionCodes - 1),
                     VT_I4, [](const Snapshot& s, bool) { return count(s.exceptionsByCode[0]); }});
        c.push_back({L"LateBytes", L"Bytes thrown away before a request: late replies and strays", VT_I4,
                     [](const Snapshot& s, bool) { return count(s.lateBytes); }});
        c.push_back({L"ReopenAttempts", L"Attempts to open the port or connection again", VT_I4,
                     [](const Snapshot& s, bool) { return count(s.reopens); }});
        c.push_back({L"LastError", L"The last error; empty when none came since the last reset", VT_BSTR,
                     [](const Snapshot& s, bool) { return text(s.lastError); }});
        c.push_back({L"LastErrorTime", L"Local time of the last error", VT_BSTR, [](const Snapshot& s, bool) {
                         // Without an error there is no time to show, so the text is empty rather
                         // than a formatted default time.
                         return text(s.lastError.empty() ? std::wstring() : fxl::os::win32::localTimeText(s.lastErrorTime));
                     }});
        c.push_back({L"ResponseLastMs", L"Response time of the last reply in milliseconds", VT_R8,
                     [](const Snapshot& s, bool) { return milliseconds(s.lastResponse); }});
        c.push_back({L"ResponseMeanMs", L"Mean response time in milliseconds", VT_R8,
                     [](const Snapshot& s, bool) { return milliseconds(s.meanResponse); }});
        c.push_back({L"ResponseMaxMs", L"Longest response time in milliseconds", VT_R8,
                     [](const Snapshot& s, bool) { return milliseconds(s.maxResponse); }});
        Counter aside{L"SetAside", L"True while the device is set aside after time-outs in a row", VT_BOOL,
                      [](const Snapshot&, bool setAside) { return flag(setAside); }};
        aside.nodeOnly = true;
        c.push_back(std::move(aside));
        return c;
    }();
    return all;
}

// Compares just the types that the counters use; a pair of any other type counts as different, so
// the value is stored again.
bool sameValue(const VARIANT& a, const VARIANT& b)
{
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
    case VT_I4: return a.lVal == b.lVal;
    case VT_R8: return a.dblVal == b.dblVal;
    case VT_BOOL: return a.boolVal == b.boolVal;
    case VT_BSTR:
        return std::wstring_view(a.bstrVal ? a.bstrVal : L"", a.bstrVal ? ::SysStringLen(a.bstrVal) : 0) ==
               std::wstring_view(b.bstrVal ? b.bstrVal : L"", b.bstrVal ? ::SysStringLen(b.bstrVal) : 0);
    default: return false;
    }
}

// The branch and its leaves when missing; false when it cannot be made (its node went).
bool ensureBranch(AddressSpace& space, const std::wstring& id, bool ofNode)
{
    // An existing branch is taken as it is: its leaves are not looked through or added to here.
    if (space.isExistBranch(id))
        return true;
    try {
        space.addBranch(id);
        for (const Counter& c : counters()) {
            if (c.nodeOnly && !ofNode)
                continue;
            const TagPtr leaf = space.addLeaf(id + L"." + c.name);
            leaf->changeDataType(c.type);
            leaf->setAccessRights(OPC_READABLE);
            leaf->setDescription(c.description);
        }
        return true;
    } catch (const fxl::Exception&) {
        return false;
    }
}

bool ensureTop(AddressSpace& space, const std::wstring& top)
{
    try {
        space.addBranch(top);
        return true;
    } catch (const fxl::Exception&) {
        // The add may have failed because the branch is there already, which is as good as having
        // made it.
        return space.isExistBranch(top);
    }
}

void store(AddressSpace& space, const std::wstring& id, const Snapshot& s, bool setAside, bool ofNode)
{
    for (const Counter& c : counters()) {
        if (c.nodeOnly && !ofNode)
            continue;
        const TagPtr leaf = space.findLeaf(id + L"." + c.name);
        // A leaf can be missing although its branch exists; the others are still filled.
        if (!leaf)
            continue;
        const Variant value = c.value(s, setAside);
        Variant now;
        // Storing only what changed leaves the other leaves untouched. A leaf that cannot be read,
        // or that holds another type so far, gets the value.
        if (SUCCEEDED(leaf->getValue(&now)) && sameValue(now, value))
            continue;
        leaf->setValue(value);
    }
}

} // namespace

std::wstring lineBranchName(const ModbusPort& port)
{
    if (port.getProtocol() != protocolTcp)
        return port.getPortName();
    std::wstring name = port.getIpAddress();
    std::replace(name.begin(), name.end(), L'.', L'-');
    return name + L":" + std::to_wstring(port.getTcpPort());
}

std::vector<std::wstring> counterLeafNames(bool ofNode)
{
    std::vector<std::wstring> names;
    for (const Counter& c : counters())
        if (ofNode || !c.nodeOnly)
            names.push_back(c.name);
    return names;
}

void DiagnosticLeaves::publish(AddressSpace& space, const std::vector<Node>& nodes,
                               const std::vector<std::shared_ptr<ModbusPort>>& ports)
{
    const auto now = std::chrono::steady_clock::now();
    // next_ starts at the clock's epoch, so the first call goes through.
    if (now < next_)
        return;
    // Counted from now and not from the old next_, so a late call is not followed by several in a
    // row to catch up.
    next_ = now + period_;
    for (const Node& node : nodes) {
        if (!node.diagnostics)
            continue;
        const std::wstring id = node.itemId + L"." + std::wstring(diagnosticsBranch);
        // Node branches are not remembered in lines_, so the removal below never touches them.
        if (ensureBranch(space, id, true))
            store(space, id, node.diagnostics->statistics.snapshot(), node.diagnostics->setAside.isSetAside(), true);
    }
    const std::wstring top(diagnosticsBranch);
    std::vector<std::wstring> lines;
    for (const auto& port : ports) {
        const std::wstring name = lineBranchName(*port);
        // The dot separates the levels of an id, so a name with a dot in it would not stay one
        // level. Such a port gets no branch, nor does one without a name.
        if (name.empty() || name.find(L'.') != std::wstring::npos)
            continue;
        const std::wstring id = top + L"." + name;
        // When two ports share a name, the first in the list fills the branch and the later ones
        // are passed over.
        if (std::find(lines.begin(), lines.end(), id) != lines.end())
            continue;
        // The top branch must exist before a line's branch goes under it; it is made with the
        // first line that needs it.
        if ((space.isExistBranch(top) || ensureTop(space, top)) && ensureBranch(space, id, false)) {
            store(space, id, port->statistics().snapshot(), false, false);
            lines.push_back(id);
        }
    }
    // Compares the branches of the last pass with those filled now. A port that stays keeps its
    // branch, and with it the leaves that clients may hold.
    for (const std::wstring& gone : lines_)
        if (std::find(lines.begin(), lines.end(), gone) == lines.end() && space.isExistBranch(gone))
            space.removeBranch(gone);
    // Reached only on the pass in which the last line goes. The top branch is removed just when
    // nothing else is left under it.
    if (lines.empty() && !lines_.empty()) {
        try {
            if (space.getBranch(top)->childCount() == 0)
                space.removeBranch(top);
        } catch (const fxl::Exception&) {
        }
    }
    lines_ = std::move(lines);
}

} // namespace ferrox::modbus
