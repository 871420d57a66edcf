#include "fxl/opc/server/server_kind.h"

#include <objbase.h>
#include <shlwapi.h>

#include "fxl/exception.h"
#include "fxl/lexical_cast.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "fxl/opc/server/orderly_end.h"
#include "fxl/os/win32/registry/key.h"
#include "idl/opc_constants.h"

namespace fxl::opc {

namespace {

// The full path of the running executable, however long.
std::wstring executablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::wstring();
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace

std::wstring localServerCommand(const std::wstring& path)
{
    return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

void ServerKind::registrerServer(const std::vector<CATID>& categories) const
{
    FXL_CALL_NAME(L"fxl::opc::ServerKind::registrerServer");
    if (clsid.empty() || kind.empty() || vendor.empty() || version.empty() || categories.empty())
        throw Exception(L"Invalid server attributes", FXL_HERE);

    using os::win32::registry::Key;
    using os::win32::registry::classesRoot;
    const std::wstring clsidKey = L"CLSID\\" + clsid;
    const std::wstring exe = executablePath();

    Key key(classesRoot, progId);
    key.create();
    key.setDefaultValue(progId);

    key.reinit(classesRoot, progId + L"\\CLSID");
    key.create();
    key.setDefaultValue(clsid);

    key.reinit(classesRoot, progId + L"\\OPC\\Vendor");
    key.setDefaultValue(vendor);

    key.reinit(classesRoot, clsidKey);
    key.create();
    key.setDefaultValue(progId);
    key.setStringValue(L"AppID", clsid);

    key.reinit(classesRoot, clsidKey + L"\\ProgID");
    key.setDefaultValue(progId);

    key.reinit(classesRoot, clsidKey + L"\\" + serverType);
    key.create();
    key.setDefaultValue(localServerCommand(exe));

    for (const CATID& category : categories) {
        key.reinit(classesRoot, clsidKey + L"\\Implemented Categories\\" + lexicalCast<std::wstring>(category));
        key.create();
    }

    key.reinit(classesRoot, L"AppId\\" + clsid);
    key.create();
    key.setDefaultValue(progId);

    key.reinit(classesRoot, L"AppId\\" + std::wstring(::PathFindFileNameW(exe.c_str())));
    key.create();
    key.setStringValue(L"AppID", clsid);
}

void ServerKind::registerWithCategories() const noexcept
{
    try {
        registrerServer({CATID_OPCDAServer20, CATID_OPCDAServer30});
    } catch (const std::exception&) {
        // The server runs without: clients find it through an earlier registration.
    }
}

bool ServerKind::registerClassObject()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        classObjectRegistered = false;
        return false;
    }
    // The window, not the clients, decides when the process ends. The server's own reference
    // is taken before COM can hand the class object out, so that no client's LockServer(FALSE)
    // brings the count to 0: COM would then suspend the class object and send the next
    // activation to a second process.
    ::CoAddRefServerProcess();
    FerroxFactory& factory = FerroxFactory::instance();
    factory.setRegisteredWithCom(true);
    HRESULT hr = E_FAIL;
    try {
        const GUID id = lexicalCast<GUID>(clsid);
        hr = ::CoRegisterClassObject(id, static_cast<IClassFactory*>(&factory),
                                     CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                     REGCLS_MULTIPLEUSE, &classObjectCookie);
    } catch (const Exception&) {
        hr = E_INVALIDARG;
    }
    if (FAILED(hr)) {
        factory.setRegisteredWithCom(false);
        ::CoReleaseServerProcess();
        ::CoUninitialize();
        classObjectRegistered = false;
        return false;
    }
    classObjectRegistered = true;
    return true;
}

bool ServerKind::revokeClassObject(std::chrono::milliseconds limit) noexcept
{
    if (!classObjectRegistered)
        return true;
    ::CoReleaseServerProcess();
    ::CoRevokeClassObject(classObjectCookie);
    // In the apartment still: the objects' ends release the clients' sinks.
    const bool ended = endServing(limit);
    ::CoUninitialize();
    classObjectRegistered = false;
    return ended;
}

} // namespace fxl::opc
