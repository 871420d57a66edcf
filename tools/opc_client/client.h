#pragma once
// Reaching an OPC DA server through COM, as any OPC client does.

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fxl/com_ptr.h"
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
struct Element {
    std::wstring name;
    std::wstring id;
    bool isItem = false;
};
std::vector<Element> browseBranch(IOPCBrowse& browse, const std::wstring& branch);

// Values through IOPCItemIO, as the server's texts for them: per item its error, or its value
// (converted to text), quality and time stamp.
struct ItemValue {
    HRESULT error = S_OK;
    std::wstring value;
    WORD quality = 0;
    FILETIME time{};
};
std::vector<ItemValue> readItems(IOPCItemIO& io, const std::vector<std::wstring>& ids);

const wchar_t* stateName(OPCSERVERSTATE state) noexcept;
// "YYYY-MM-DD hh:mm:ss.mmm" UTC.
std::wstring formatTime(const FILETIME& time);

} // namespace opcclient
