#include "tools/opc_client/client.h"

#include <objbase.h>

#include <oleauto.h>

#include <cstdio>

#include "fxl/os/win32/com/allocator.h"
#include "idl/opc_constants.h"

namespace opcclient {

namespace {

std::string describe(const std::string& what, HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return what + " failed: " + code;
}

void check(HRESULT hr, const char* what)
{
    if (FAILED(hr))
        throw Failure(what, hr);
}

} // namespace

Failure::Failure(const std::string& what, HRESULT hr) : std::runtime_error(describe(what, hr)), code_(hr) {}

CLSID resolveServer(const std::wstring& name)
{
    CLSID clsid{};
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

Status getStatus(IOPCServer& server)
{
    OPCSERVERSTATUS* raw = nullptr;
    check(server.GetStatus(&raw), "IOPCServer::GetStatus");
    if (!raw)
        throw Failure("IOPCServer::GetStatus gave no status", E_POINTER);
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

std::vector<Element> browseBranch(IOPCBrowse& browse, const std::wstring& branch)
{
    std::vector<Element> all;
    LPWSTR point = nullptr;
    DWORD noProperties[1] = {0};
    do {
        BOOL more = FALSE;
        DWORD count = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        const HRESULT hr = browse.Browse(const_cast<LPWSTR>(branch.c_str()), &point, 100, OPC_BROWSE_FILTER_ALL,
                                         const_cast<LPWSTR>(L""), const_cast<LPWSTR>(L""), FALSE, FALSE, 0,
                                         noProperties, &more, &count, &elements);
        if (FAILED(hr)) {
            ::CoTaskMemFree(point);
            throw Failure("IOPCBrowse::Browse", hr);
        }
        for (DWORD i = 0; i < count; ++i) {
            fxl::os::win32::com::TaskMem<wchar_t> name(elements[i].szName), id(elements[i].szItemID);
            all.push_back({name ? name.get() : L"", id ? id.get() : L"", (elements[i].dwFlagValue & OPC_BROWSE_ISITEM) != 0});
        }
        ::CoTaskMemFree(elements);
    } while (point && *point);
    ::CoTaskMemFree(point);
    return all;
}

std::vector<ItemValue> readItems(IOPCItemIO& io, const std::vector<std::wstring>& ids)
{
    std::vector<LPCWSTR> names;
    for (const std::wstring& id : ids)
        names.push_back(id.c_str());
    std::vector<DWORD> ages(ids.size(), 0);
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    HRESULT* errors = nullptr;
    check(io.Read(static_cast<DWORD>(ids.size()), names.data(), ages.data(), &values, &qualities, &times, &errors),
          "IOPCItemIO::Read");
    std::vector<ItemValue> out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out[i].error = errors[i];
        out[i].quality = qualities[i];
        out[i].time = times[i];
        VARIANT text;
        ::VariantInit(&text);
        if (SUCCEEDED(errors[i]) && SUCCEEDED(::VariantChangeType(&text, &values[i], VARIANT_ALPHABOOL, VT_BSTR)))
            out[i].value = text.bstrVal ? text.bstrVal : L"";
        ::VariantClear(&text);
        ::VariantClear(&values[i]);
    }
    for (void* block : {static_cast<void*>(values), static_cast<void*>(qualities), static_cast<void*>(times),
                        static_cast<void*>(errors)})
        ::CoTaskMemFree(block);
    return out;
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
    return L"unknown";
}

std::wstring formatTime(const FILETIME& time)
{
    SYSTEMTIME st{};
    if (!::FileTimeToSystemTime(&time, &st))
        return L"(invalid)";
    wchar_t text[32];
    std::swprintf(text, 32, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

} // namespace opcclient
