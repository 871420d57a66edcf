#pragma once
// Reaching an OPC DA server through COM, as any OPC client does.

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opccomn.h"
#include "idl/opcda.h"

namespace opcclient {

// A failed call: what was tried and the HRESULT it answered.
class Failure : public std::runtime_error {
public:
    Failure(const std::string& what, HRESULT hr);
    HRESULT code() const noexcept { return code_; }

private:
    HRESULT code_;
};

// A server named by its CLSID ({...}) or its ProgID.
CLSID resolveServer(const std::wstring& name);

// A server object of the class, created with `context` (CLSCTX_LOCAL_SERVER: out of
// process), answering IOPCServer.
fxl::ComPtr<IOPCServer> connect(const CLSID& clsid, DWORD context = CLSCTX_LOCAL_SERVER);
// The server on another machine, through DCOM (the machine's name or address).
fxl::ComPtr<IOPCServer> connectTo(const CLSID& clsid, const std::wstring& host);

// The server's status, with the task memory of the answer freed.
struct Status {
    FILETIME startTime{};
    FILETIME currentTime{};
    FILETIME lastUpdateTime{};
    OPCSERVERSTATE state{};
    DWORD groupCount = 0;
    DWORD bandWidth = 0;
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    WORD buildNumber = 0;
    std::wstring vendor;
};
Status getStatus(IOPCServer& server);

std::vector<LCID> availableLocales(IOPCCommon& common);

// The server's text for an error code: through IOPCServer with a locale, or through
// IOPCCommon with the locale set there.
std::wstring errorString(IOPCServer& server, HRESULT code, LCID locale);
std::wstring errorString(IOPCCommon& common, HRESULT code);

// The children of a branch ("" for the root) through IOPCBrowse, page by page: items first.
// With `details`, each item comes with its canonical type and access rights (detailError
// tells when the server could not give them). `nameFilter` is the OPC name filter.
struct Element {
    std::wstring name;
    std::wstring id;
    bool isItem = false;
    VARTYPE type = VT_EMPTY;
    DWORD rights = 0;
    HRESULT detailError = S_OK;
};
std::vector<Element> browseBranch(IOPCBrowse& browse, const std::wstring& branch,
                                  OPCBROWSEFILTER filter = OPC_BROWSE_FILTER_ALL, const std::wstring& nameFilter = L"",
                                  bool details = false);

// A server whose browsing does not end: a continuation point it gave before, or branches
// nested past maxBrowseDepth (a branch that contains itself).
class BrowseLoop : public std::runtime_error {
public:
    explicit BrowseLoop(std::wstring text);
    const std::wstring& text() const noexcept { return text_; }

private:
    std::wstring text_;
};
inline constexpr std::size_t maxBrowseDepth = 512;

// A branch's leaves passing `nameFilter` and its branches, each with what it holds, depth first;
// without a filter the empty branches too, with one only the branches that hold a match.
struct BrowseNode {
    Element element;
    std::vector<BrowseNode> children;
};
std::vector<BrowseNode> browseTree(IOPCBrowse& browse, const std::wstring& branch, const std::wstring& nameFilter = L"");

// Values through IOPCItemIO: per item its error, or its value (also as locale-independent
// text), quality and time stamp. `maxAge` 0 asks for a device read, 0xFFFFFFFF for the cache.
struct ItemValue {
    HRESULT error = S_OK;
    std::wstring value;
    fxl::os::win32::com::Variant data;
    WORD quality = 0;
    FILETIME time{};
};
std::vector<ItemValue> readItems(IOPCItemIO& io, const std::vector<std::wstring>& ids, DWORD maxAge = 0xFFFFFFFF);

// One value written through IOPCItemIO::WriteVQT: the item's result.
HRESULT writeItem(IOPCItemIO& io, const std::wstring& id, const VARIANT& value);

// Every property of an item through IOPCItemProperties, with its value or its error.
struct ItemProperty {
    DWORD id = 0;
    std::wstring description;
    VARTYPE type = VT_EMPTY;
    fxl::os::win32::com::Variant value;
    HRESULT error = S_OK;
};
std::vector<ItemProperty> itemProperties(IOPCItemProperties& properties, const std::wstring& id);
// A value as a 32-bit integer, when it converts to one.
std::optional<LONG> integerOf(const VARIANT& v);

// The canonical type of an item, or VT_EMPTY when the server does not tell.
VARTYPE canonicalType(IOPCItemProperties& properties, const std::wstring& id);

// The server's text for a code (in the server's default locale), else this library's table or
// the system's text, else the code in hexadecimal.
std::wstring describeError(IOPCServer* server, HRESULT code);

const wchar_t* stateName(OPCSERVERSTATE state) noexcept;

} // namespace opcclient
