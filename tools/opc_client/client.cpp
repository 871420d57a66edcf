/*
 * Wraps the COM calls of an OPC client so that callers work with C++ values and exceptions. A
 * caller turns a name into a CLSID, connects, and passes the interfaces it obtains to the
 * functions that browse, read and write. A failed call generally becomes a Failure with its
 * HRESULT, while the errors of single items or properties stay in the returned records. Memory
 * that a server allocates belongs to the client, so it is put under an owner such as TaskMem,
 * which frees it even when a later step throws.
 */
#include "tools/opc_client/client.h"

#include <set>

#include <objbase.h>

#include <oleauto.h>

#include <cstdio>

#include "fxl/opc/server/error_string.h"
#include "fxl/opc/impl/item_property_records.h"
#include "fxl/os/win32/com/allocator.h"
#include "tools/opc_client/format.h"
#include "idl/opc_constants.h"

namespace opcclient {

namespace {

// E_FAIL from "CoCreateInstance" reads "CoCreateInstance failed: 0x80004005"; the ten characters
// and their terminator fit the buffer.
std::string describe(const std::string& what, HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return what + " failed: " + code;
}

void check(HRESULT hr, const char* what)
{
    // Tests for failure codes only, so S_FALSE and other success codes pass.
    if (FAILED(hr))
        throw Failure(what, hr);
}

} // namespace

Failure::Failure(const std::string& what, HRESULT hr) : std::runtime_error(describe(what, hr)), code_(hr) {}

CLSID resolveServer(const std::wstring& name)
{
    CLSID clsid{};
    // An opening brace marks CLSID text and anything else is looked up as a ProgID; malformed text
    // in braces fails and is not tried as a ProgID.
    if (!name.empty() && name.front() == L'{')
        check(::IIDFromString(name.c_str(), &clsid), "CLSID text");
    else
        check(::CLSIDFromProgID(name.c_str(), &clsid), "CLSIDFromProgID");
    return clsid;
}

fxl::ComPtr<IOPCServer> connect(const CLSID& clsid, DWORD context)
{
    fxl::ComPtr<IOPCServer> server;
    check(::CoCreateInstance(clsid, nullptr, context, IID_IOPCServer, server.putVoid()), "CoCreateInstance");
    return server;
}

fxl::ComPtr<IOPCServer> connectTo(const CLSID& clsid, const std::wstring& host)
{
    // COSERVERINFO wants a writable string, hence the copy, which has to live until the call
    // returns.
    std::wstring name = host;
    COSERVERINFO info{};
    info.pwszName = name.data();
    MULTI_QI result{&IID_IOPCServer, nullptr, S_OK};
    check(::CoCreateInstanceEx(clsid, nullptr, CLSCTX_REMOTE_SERVER | CLSCTX_LOCAL_SERVER, &info, 1, &result),
          "CoCreateInstanceEx");
    // The returned pointer already carries a reference, so it is stored without another AddRef.
    // This comes before the check of result.hr, the interface's own result, which is separate from
    // that of the call.
    fxl::ComPtr<IOPCServer> server;
    *server.putVoid() = result.pItf;
    check(result.hr, "CoCreateInstanceEx IOPCServer");
    return server;
}

Status getStatus(IOPCServer& server)
{
    OPCSERVERSTATUS* raw = nullptr;
    check(server.GetStatus(&raw), "IOPCServer::GetStatus");
    if (!raw)
        throw Failure("IOPCServer::GetStatus gave no status", E_POINTER);
    // The status and its vendor string are two separate blocks, so each gets an owner; the text is
    // copied into the result before they end.
    fxl::os::win32::com::TaskMem<OPCSERVERSTATUS> owned(raw);
    fxl::os::win32::com::TaskMem<wchar_t> vendor(raw->szVendorInfo);
    Status s;
    s.startTime = raw->ftStartTime;
    s.currentTime = raw->ftCurrentTime;
    s.lastUpdateTime = raw->ftLastUpdateTime;
    s.state = raw->dwServerState;
    s.groupCount = raw->dwGroupCount;
    s.bandWidth = raw->dwBandWidth;
    s.majorVersion = raw->wMajorVersion;
    s.minorVersion = raw->wMinorVersion;
    s.buildNumber = raw->wBuildNumber;
    if (raw->szVendorInfo)
        s.vendor = raw->szVendorInfo;
    return s;
}

std::vector<LCID> availableLocales(IOPCCommon& common)
{
    DWORD count = 0;
    LCID* ids = nullptr;
    check(common.QueryAvailableLocaleIDs(&count, &ids), "IOPCCommon::QueryAvailableLocaleIDs");
    fxl::os::win32::com::TaskMem<LCID> owned(ids);
    // A null array gives an empty list, whatever count says.
    return ids ? std::vector<LCID>(ids, ids + count) : std::vector<LCID>();
}

std::wstring errorString(IOPCServer& server, HRESULT code, LCID locale)
{
    LPWSTR text = nullptr;
    check(server.GetErrorString(code, locale, &text), "IOPCServer::GetErrorString");
    fxl::os::win32::com::TaskMem<wchar_t> owned(text);
    return text ? std::wstring(text) : std::wstring();
}

std::wstring errorString(IOPCCommon& common, HRESULT code)
{
    LPWSTR text = nullptr;
    check(common.GetErrorString(code, &text), "IOPCCommon::GetErrorString");
    fxl::os::win32::com::TaskMem<wchar_t> owned(text);
    return text ? std::wstring(text) : std::wstring();
}

namespace {

// Frees every block of a Browse answer, also when taking it apart fails half way.
struct BrowseAnswer {
    DWORD count = 0;
    OPCBROWSEELEMENT* elements = nullptr;
    ~BrowseAnswer()
    {
        // The strings and properties inside each element are blocks of their own and must go
        // before the array that points to them. A null array is skipped even if count is not zero.
        for (DWORD i = 0; elements && i < count; ++i) {
            ::CoTaskMemFree(elements[i].szName);
            ::CoTaskMemFree(elements[i].szItemID);
            fxl::opc::impl::freeItemProperties(elements[i].ItemProperties);
        }
        ::CoTaskMemFree(elements);
    }
};

} // namespace

// Converts into a separate VARIANT, so the source stays as it was; a text "12" gives 12, and a
// value with no LONG form gives nothing.
std::optional<LONG> integerOf(const VARIANT& v)
{
    VARIANT n;
    ::VariantInit(&n);
    std::optional<LONG> r;
    if (SUCCEEDED(::VariantChangeType(&n, const_cast<VARIANT*>(&v), 0, VT_I4)))
        r = n.lVal;
    ::VariantClear(&n);
    return r;
}

// what() gets every character cut to a char, while text_ keeps the full text. The base is built
// first, so it reads the text before it is moved away.
BrowseLoop::BrowseLoop(std::wstring text)
    : std::runtime_error(std::string(text.begin(), text.end())), text_(std::move(text))
{
}

// Collects one level of the tree in pages of at most 1000 elements, following the server's
// continuation point until it is null or empty.
std::vector<Element> browseBranch(IOPCBrowse& browse, const std::wstring& branch, OPCBROWSEFILTER filter,
                                  const std::wstring& nameFilter, bool details)
{
    std::vector<Element> all;
    // All points seen so far, not just the last one, so that a server cycling through several
    // pages is noticed too.
    std::set<std::wstring> points;
    fxl::os::win32::com::TaskMem<wchar_t> point;
    DWORD detailIds[2] = {OPC_PROPERTY_DATATYPE, OPC_PROPERTY_ACCESS_RIGHTS};
    do {
        BOOL more = FALSE;
        // Made anew for each page, so that one page's memory is freed before the next is asked
        // for.
        BrowseAnswer answer;
        // The continuation point goes in and comes out through one pointer, and the server may
        // free or replace it. Ownership is therefore given up before the call and taken back right
        // after, before the failure test can throw.
        LPWSTR raw = point.release();
        const HRESULT hr = browse.Browse(const_cast<LPWSTR>(branch.c_str()), &raw, 1000, filter,
                                         const_cast<LPWSTR>(nameFilter.c_str()), const_cast<LPWSTR>(L""), FALSE,
                                         details ? TRUE : FALSE, details ? 2 : 0, detailIds, &more, &answer.count,
                                         &answer.elements);
        point.reset(raw);
        if (FAILED(hr))
            throw Failure("IOPCBrowse::Browse", hr);
        for (DWORD i = 0; i < answer.count; ++i) {
            const OPCBROWSEELEMENT& b = answer.elements[i];
            Element e{b.szName ? b.szName : L"", b.szItemID ? b.szItemID : L"", (b.dwFlagValue & OPC_BROWSE_ISITEM) != 0};
            if (details && e.isItem) {
                e.detailError = b.ItemProperties.hrErrorID;
                for (DWORD k = 0; k < b.ItemProperties.dwNumProperties; ++k) {
                    const OPCITEMPROPERTY& p = b.ItemProperties.pItemProperties[k];
                    // A property that failed leaves its field at the default; when both fail, the
                    // later error is the one kept.
                    if (FAILED(p.hrErrorID)) {
                        e.detailError = p.hrErrorID;
                    } else if (p.dwPropertyID == OPC_PROPERTY_DATATYPE) {
                        e.type = static_cast<VARTYPE>(integerOf(p.vValue).value_or(0));
                    } else if (p.dwPropertyID == OPC_PROPERTY_ACCESS_RIGHTS) {
                        e.rights = static_cast<DWORD>(integerOf(p.vValue).value_or(0));
                    }
                }
            }
            all.push_back(std::move(e));
        }
        // insert reports false for a point already in the set: after the points A, B and A again,
        // browsing stops instead of looping for ever.
        if (point && *point && !points.insert(point.get()).second)
            throw BrowseLoop(L"the server gave the same continuation point twice for the branch \"" + branch +
                             L"\"; browsing stopped");
    } while (point && *point);
    return all;
}

namespace {

std::vector<BrowseNode> browseTreeAt(IOPCBrowse& browse, const std::wstring& branch, const std::wstring& nameFilter,
                                     std::size_t depth)
{
    // The starting branch has depth 0, and a branch at exactly maxBrowseDepth is still read. The
    // limit stops the recursion when a branch leads back to itself.
    if (depth > maxBrowseDepth)
        throw BrowseLoop(L"branches nested deeper than " + std::to_wstring(maxBrowseDepth) +
                         L" levels (a branch that contains itself?) below \"" + branch + L"\"; browsing stopped");
    std::vector<BrowseNode> nodes;
    for (auto& e : browseBranch(browse, branch, OPC_BROWSE_FILTER_ITEMS, nameFilter, true))
        nodes.push_back({std::move(e), {}});
    // Branches are asked for without the name filter, because a matching item can lie below a
    // branch whose own name does not match.
    for (auto& e : browseBranch(browse, branch, OPC_BROWSE_FILTER_BRANCHES)) {
        BrowseNode n{std::move(e), {}};
        // The element was moved into the node above, so its id has to be read from there.
        n.children = browseTreeAt(browse, n.element.id, nameFilter, depth + 1);
        // With a filter, a branch is kept only if something below it matched; without one, empty
        // branches are kept too.
        if (nameFilter.empty() || !n.children.empty())
            nodes.push_back(std::move(n));
    }
    return nodes;
}

} // namespace

std::vector<BrowseNode> browseTree(IOPCBrowse& browse, const std::wstring& branch, const std::wstring& nameFilter)
{
    return browseTreeAt(browse, branch, nameFilter, 0);
}

std::vector<ItemValue> readItems(IOPCItemIO& io, const std::vector<std::wstring>& ids, DWORD maxAge)
{
    // These pointers borrow the text in `ids`, which must stay unchanged until the call returns.
    std::vector<LPCWSTR> names;
    for (const std::wstring& id : ids)
        names.push_back(id.c_str());
    std::vector<DWORD> ages(ids.size(), maxAge);
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = io.Read(static_cast<DWORD>(ids.size()), names.data(), ages.data(), &values, &qualities,
                               &times, &errors);
    // All four arrays get their owners before the result is looked at, so neither throw below
    // leaks them.
    fxl::os::win32::com::TaskMem<VARIANT> ownValues(values);
    fxl::os::win32::com::TaskMem<WORD> ownQualities(qualities);
    fxl::os::win32::com::TaskMem<FILETIME> ownTimes(times);
    fxl::os::win32::com::TaskMem<HRESULT> ownErrors(errors);
    if (FAILED(hr))
        throw Failure("IOPCItemIO::Read", hr);
    if (!values || !qualities || !times || !errors)
        throw Failure("IOPCItemIO::Read gave no arrays", E_POINTER);
    std::vector<ItemValue> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out[i].error = errors[i];
        out[i].quality = qualities[i];
        out[i].time = times[i];
        // The slot is handed over, not copied.
        static_cast<VARIANT&>(out[i].data) = values[i];
        ::VariantInit(&values[i]);
        // A failed item keeps its error and an empty text; a value that has no text form also
        // reads as empty.
        if (SUCCEEDED(errors[i]))
            out[i].value = valueText(out[i].data).value_or(L"");
    }
    return out;
}

// Only a failure of the whole call throws; the item's own result is returned for the caller to
// judge.
HRESULT writeItem(IOPCItemIO& io, const std::wstring& id, const VARIANT& value)
{
    LPCWSTR names[1] = {id.c_str()};
    // Zeroed, so the quality and time stamp are marked as not specified and the value alone is
    // written.
    OPCITEMVQT vqt{};
    vqt.vDataValue = value; // borrowed: the call only reads it
    HRESULT* errors = nullptr;
    const HRESULT hr = io.WriteVQT(1, names, &vqt, &errors);
    fxl::os::win32::com::TaskMem<HRESULT> owned(errors);
    if (FAILED(hr))
        throw Failure("IOPCItemIO::WriteVQT", hr);
    if (!errors)
        throw Failure("IOPCItemIO::WriteVQT gave no results", E_POINTER);
    return errors[0];
}

// Works in two calls: the first lists the ids, descriptions and types, the second fetches the
// values for those same ids, so the entries match by index.
std::vector<ItemProperty> itemProperties(IOPCItemProperties& properties, const std::wstring& id)
{
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    HRESULT hr = properties.QueryAvailableProperties(const_cast<LPWSTR>(id.c_str()), &count, &ids, &descriptions, &types);
    fxl::os::win32::com::TaskMem<DWORD> ownIds(ids);
    fxl::os::win32::com::TaskMem<LPWSTR> ownDescriptions(descriptions);
    fxl::os::win32::com::TaskMem<VARTYPE> ownTypes(types);
    // Left empty when the answer is unusable, yet the loop below still runs over `count`, because
    // every description is a block of its own that has to be freed.
    std::vector<ItemProperty> out(FAILED(hr) || !ids || !descriptions || !types ? 0 : count);
    for (DWORD i = 0; descriptions && i < count; ++i) {
        fxl::os::win32::com::TaskMem<wchar_t> text(descriptions[i]);
        if (i < out.size()) {
            out[i].id = ids[i];
            out[i].description = text ? text.get() : L"";
            out[i].type = types[i];
        }
    }
    if (FAILED(hr))
        throw Failure("IOPCItemProperties::QueryAvailableProperties", hr);
    // With no properties there is nothing to ask values for.
    if (out.empty())
        return out;
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    hr = properties.GetItemProperties(const_cast<LPWSTR>(id.c_str()), count, ids, &values, &errors);
    fxl::os::win32::com::TaskMem<VARIANT> ownValues(values);
    fxl::os::win32::com::TaskMem<HRESULT> ownErrors(errors);
    if (FAILED(hr)) {
        // A branch has properties but no values: each property carries the call's error.
        for (ItemProperty& p : out)
            p.error = hr;
        return out;
    }
    // Each VARIANT changes hands bit by bit, and its slot is then emptied so that only one side
    // still refers to the contents.
    for (DWORD i = 0; values && errors && i < count; ++i) {
        out[i].error = errors[i];
        static_cast<VARIANT&>(out[i].value) = values[i];
        ::VariantInit(&values[i]);
    }
    return out;
}

// Whatever goes wrong, from a failed call to a value that is no number, the answer is VT_EMPTY and
// nothing is thrown.
VARTYPE canonicalType(IOPCItemProperties& properties, const std::wstring& id)
{
    DWORD ids[1] = {OPC_PROPERTY_DATATYPE};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = properties.GetItemProperties(const_cast<LPWSTR>(id.c_str()), 1, ids, &values, &errors);
    fxl::os::win32::com::TaskMem<VARIANT> ownValues(values);
    fxl::os::win32::com::TaskMem<HRESULT> ownErrors(errors);
    VARTYPE type = VT_EMPTY;
    if (SUCCEEDED(hr) && values && errors && SUCCEEDED(errors[0]))
        type = static_cast<VARTYPE>(integerOf(values[0]).value_or(VT_EMPTY));
    // Freeing the array does not release what the VARIANT in it may hold, so that is cleared
    // first.
    if (values)
        ::VariantClear(&values[0]);
    return type;
}

// Tries the most specific source first: the server's own text, then the library's, then the fixed
// texts for conversion errors, and last the general text for the code. `server` may be null, which
// skips the first step.
std::wstring describeError(IOPCServer* server, HRESULT code)
{
    if (server) {
        LPWSTR text = nullptr;
        const HRESULT hr = server->GetErrorString(code, 0, &text);
        fxl::os::win32::com::TaskMem<wchar_t> owned(text);
        // An empty text counts as no answer, so the next source gets its turn.
        if (SUCCEEDED(hr) && text && *text)
            return text;
    }
    LPWSTR text = nullptr;
    if (SUCCEEDED(fxl::opc::getErrorString(code, 0, &text)) && text) {
        fxl::os::win32::com::TaskMem<wchar_t> owned(text);
        return text;
    }
    // What VariantChangeTypeEx answers for a value that does not convert; Wine has no text for it.
    switch (code) {
    case DISP_E_TYPEMISMATCH: return L"Type mismatch.";
    case DISP_E_OVERFLOW: return L"Out of present range.";
    case DISP_E_BADVARTYPE: return L"Bad variable type.";
    default: return hresultText(code);
    }
}

const wchar_t* stateName(OPCSERVERSTATE state) noexcept
{
    switch (state) {
    case OPC_STATUS_RUNNING: return L"OPC_STATUS_RUNNING";
    case OPC_STATUS_FAILED: return L"OPC_STATUS_FAILED";
    case OPC_STATUS_NOCONFIG: return L"OPC_STATUS_NOCONFIG";
    case OPC_STATUS_SUSPENDED: return L"OPC_STATUS_SUSPENDED";
    case OPC_STATUS_TEST: return L"OPC_STATUS_TEST";
    case OPC_STATUS_COMM_FAULT: return L"OPC_STATUS_COMM_FAULT";
    }
    // Reached when a server reports a number outside the enumeration.
    return L"unknown";
}

} // namespace opcclient
