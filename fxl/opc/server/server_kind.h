#pragma once
// What the registry and COM are told about this server, and the class object's
// registration with COM.

#include <windows.h>
#include <comcat.h>

#include <chrono>
#include <string>
#include <vector>

namespace fxl::opc {

inline constexpr const wchar_t* localServer32 = L"LocalServer32";
inline constexpr const wchar_t* inprocServer32 = L"inprocServer32";
inline constexpr const wchar_t* inprocHandler32 = L"InprocHandler32";

// The LocalServer32 command that COM runs for an executable: a path with spaces is quoted,
// or "C:\Program Files\..." could start C:\Program.exe instead.
std::wstring localServerCommand(const std::wstring& path);

class ServerKind {
public:
    std::wstring clsid;   // registry form, {...}
    std::wstring vendor;
    std::wstring progId;
    std::wstring kind;
    std::wstring version;
    std::wstring serverType = localServer32;
    bool classObjectRegistered = false;
    DWORD classObjectCookie = 0;

    // Writes the ProgID, CLSID, category and AppId keys under HKEY_CLASSES_ROOT, in that
    // order. Raises "Invalid server attributes" before writing anything when clsid, kind,
    // vendor or version is empty or no category is given; a failing registry step raises
    // too and leaves the steps before it written.
    void registrerServer(const std::vector<CATID>& categories) const;
    // The OPC DA 2.0 and 3.0 categories; any failure is dropped.
    void registerWithCategories() const noexcept;

    // Enters the multithreaded apartment and registers the class factory for clsid, with
    // one server-process reference of its own, taken before COM can hand the factory out. On
    // failure the factory is marked unregistered, the apartment is left again and the result
    // is false.
    bool registerClassObject();
    // When registered: revokes the class object, ends serving (endServing: every server object
    // and group cut off from its clients, what they run waited for up to `limit`) and leaves
    // the apartment. False when something of them still ran after `limit`.
    bool revokeClassObject(std::chrono::milliseconds limit = std::chrono::seconds(5)) noexcept;
};

} // namespace fxl::opc
