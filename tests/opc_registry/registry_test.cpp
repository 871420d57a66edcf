/*
 * Runs the registry key wrapper and the COM server registration against the live registry, and
 * checks the outcome with separate helpers and Win32 calls. The key tests write below a path of
 * their own in HKEY_CURRENT_USER, the server tests write to HKEY_CLASSES_ROOT under ids made for
 * the run, and TearDown deletes both. The class object tests also touch state that the whole
 * process shares: COM's server reference count, the apartment of the thread and the single
 * FerroxFactory. They undo their own probes, locks and apartment entries in pairs, or later tests
 * would start from a shifted state.
 */
#include "fxl/exception.h"
#include "fxl/lexical_cast.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "fxl/opc/server/server_kind.h"
#include "fxl/os/win32/registry/key.h"
#include "idl/opc_constants.h"
#include "idl/opcda.h"
#include "tests/support/registry.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fxl::os::win32::registry::Key;
using fxtest::keyExists;
using fxtest::readString;

// Lists the direct subkeys by counting the index up until the enumeration fails. A key that cannot
// be opened gives an empty list, the same as a key without subkeys.
std::vector<std::wstring> subkeys(HKEY root, const std::wstring& path)
{
    std::vector<std::wstring> names;
    HKEY h = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // The call takes the buffer size in here and returns the name's length without the
        // terminator, so it must be set again on each turn. Key names have at most 255 characters,
        // so 256 holds the longest.
        DWORD n = 256;
        if (::RegEnumKeyExW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, n);
    }
    ::RegCloseKey(h);
    return names;
}

std::wstring freshGuid()
{
    GUID g{};
    ::CoCreateGuid(&g);
    return fxl::lexicalCast<std::wstring>(g);
}

// Path of the running test program, which is what the registration is expected to write as the
// server to start.
std::wstring exePath()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, n);
}

class KeyTest : public testing::Test {
protected:
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str()); }
    // The process id keeps two runs at the same time from deleting each other's keys.
    const std::wstring base = L"Software\\FerroxTests\\key" + std::to_wstring(::GetCurrentProcessId());
};

TEST_F(KeyTest, createsOpensAndWritesStrings)
{
    // Constructing a Key only names the path. Nothing is created until create() or a write, so the
    // checks below see a missing key.
    Key key(L"HKEY_CURRENT_USER", base + L"\\deeper\\leaf");
    EXPECT_FALSE(key.isExist());
    try {
        key.openForRead();
        ADD_FAILURE() << "opened a missing key";
    } catch (const fxl::Exception& e) {
        // rfind with position 0 can match only at the start, so this tests for a prefix. The text
        // after it comes from the system and varies, which is why the next check asks only that
        // there is some.
        EXPECT_EQ(e.description().rfind(L"Can`t open registry key -  ", 0), 0u) << testing::PrintToString(e.description());
        EXPECT_GT(e.description().size(), std::wstring(L"Can`t open registry key -  ").size());
        EXPECT_EQ(e.functionName(), L"fxl::os::win32::registry::Key::open");
    }

    key.create();
    EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, base + L"\\deeper\\leaf"));
    EXPECT_TRUE(key.isExist());
    // Creating a key that already exists must succeed too, and the writes below go through the
    // same object.
    key.create();

    key.setDefaultValue(L"default text");
    key.setStringValue(L"Named", L"named text");
    key.setStringValue(L"Empty", L"");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, base + L"\\deeper\\leaf"), L"default text");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, base + L"\\deeper\\leaf", L"Named"), L"named text");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, base + L"\\deeper\\leaf", L"Empty"), L"");

    // A write to a key that is not there yet creates it.
    key.reinit(L"HKEY_CURRENT_USER", base + L"\\other");
    // reinit lets go of the handle to the old key; otherwise the next write would still land in
    // "leaf".
    EXPECT_FALSE(key.isOpen());
    key.setStringValue(L"v", L"x");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, base + L"\\other", L"v"), L"x");
}

TEST_F(KeyTest, failuresCarryTheSystemText)
{
    // An unknown root name is accepted by the constructor and shows up only when the key is used:
    // isExist says no, while create and the setters throw.
    Key key(L"HKEY_NOWHERE", L"Software");
    EXPECT_FALSE(key.isExist());
    try {
        key.create();
        ADD_FAILURE() << "created under an unknown root";
    } catch (const fxl::Exception& e) {
        EXPECT_EQ(e.description().rfind(L"Can`t create registry key \"Software\" -  ", 0), 0u)
            << testing::PrintToString(e.description());
        EXPECT_EQ(e.functionName(), L"fxl::os::win32::registry::Key::create");
    }
    EXPECT_THROW(key.setDefaultValue(L"x"), fxl::Exception);
}

// A server kind of its own, so that the real registration stays untouched.
class ServerKindTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A new class id for each test, so nothing registered on the machine or left by an earlier
        // run can answer for it.
        kind.clsid = freshGuid();
        kind.progId = L"Ferrox.RegistryTest." + std::to_wstring(::GetCurrentProcessId());
        kind.vendor = L"Korvex";
        kind.kind = L"OPC";
        kind.version = fxl::lexicalCast<std::wstring>(1.0);
    }
    void TearDown() override
    {
        // An empty clsid would turn the path into "CLSID\" and an empty progId into "", which name
        // a whole branch or the root instead of one key. Such paths are skipped, so that the
        // recursive delete stays within this test's entries.
        for (const std::wstring& path : {kind.progId, L"CLSID\\" + kind.clsid, L"AppId\\" + kind.clsid})
            if (!path.empty() && path.back() != L'\\')
                ::RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"AppId\\" + exeName()).c_str());
    }
    // PathFindFileNameW returns a pointer into the temporary from exePath(). That temporary lives
    // until the end of the return expression, by which time the name has been copied.
    static std::wstring exeName() { return ::PathFindFileNameW(exePath().c_str()); }

    fxl::opc::ServerKind kind;
};

TEST_F(ServerKindTest, writesAllNineEntriesInOrder)
{
    kind.registrerServer({CATID_OPCDAServer20, CATID_OPCDAServer30});
    const std::wstring clsidKey = L"CLSID\\" + kind.clsid;
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, kind.progId), kind.progId);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, kind.progId + L"\\CLSID"), kind.clsid);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, kind.progId + L"\\OPC\\Vendor"), L"Korvex");
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, clsidKey), kind.progId);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, clsidKey, L"AppID"), kind.clsid);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID"), kind.progId);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, clsidKey + L"\\LocalServer32"), exePath());
    // Compared as a complete list, so an extra category fails the test as well as a missing one.
    EXPECT_EQ(subkeys(HKEY_CLASSES_ROOT, clsidKey + L"\\Implemented Categories"),
              (std::vector<std::wstring>{L"{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}",
                                         L"{CC603642-66D7-48F1-B69A-B625E73652D7}"}));
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, L"AppId\\" + kind.clsid), kind.progId);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, L"AppId\\" + exeName(), L"AppID"), kind.clsid);
    EXPECT_EQ(exeName(), L"opc_registry_tests.exe");
    // The AppID that DCOM's configuration lists takes the machine's default launch and access
    // permissions: it opens nothing to anybody by itself.
    for (const wchar_t* value : {L"LaunchPermission", L"AccessPermission", L"RunAs", L"AuthenticationLevel"}) {
        HKEY appId = nullptr;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"AppId\\" + kind.clsid).c_str(), 0, KEY_READ, &appId),
                  ERROR_SUCCESS);
        // With null for type, data and size the call only asks whether the value exists.
        EXPECT_NE(::RegQueryValueExW(appId, value, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS) << value;
        ::RegCloseKey(appId);
    }

    // Written again at every start: the same entries.
    kind.registrerServer({CATID_OPCDAServer20, CATID_OPCDAServer30});
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, clsidKey + L"\\LocalServer32"), exePath());
}

// Each case spoils one thing: a cleared field with valid categories, or a complete kind with no
// categories. The refusal has to come before the first write, so no key may exist afterwards.
TEST_F(ServerKindTest, refusesIncompleteKindsWithoutWritingAnything)
{
    const std::vector<CATID> both = {CATID_OPCDAServer20, CATID_OPCDAServer30};
    const struct {
        // Pointer to the member that the case clears. Null marks the case where the category list
        // is what is missing.
        std::wstring fxl::opc::ServerKind::*field;
        std::vector<CATID> categories;
    } cases[] = {
        {&fxl::opc::ServerKind::vendor, both},
        {&fxl::opc::ServerKind::clsid, both},
        {&fxl::opc::ServerKind::kind, both},
        {&fxl::opc::ServerKind::version, both},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        // Only the copy is spoiled. The intact kind still supplies the key names for the checks at
        // the end, even in the case that clears clsid.
        fxl::opc::ServerKind broken = kind;
        if (c.field)
            (broken.*c.field).clear();
        try {
            broken.registrerServer(c.categories);
            ADD_FAILURE() << "registered";
        } catch (const fxl::Exception& e) {
            EXPECT_EQ(e.description(), L"Invalid server attributes");
            EXPECT_EQ(e.functionName(), L"fxl::opc::ServerKind::registrerServer");
        }
        // registerWithCategories takes no category list, so the last case has nothing broken for
        // it to refuse and a call could really register the complete kind.
        if (c.field) {
            EXPECT_NO_THROW(broken.registerWithCategories());
        }
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kind.progId));
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + kind.clsid));
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"AppId\\" + exeName()));
    }
}

TEST_F(ServerKindTest, aFailingStepKeepsTheStepsBeforeItAndWritesNoMore)
{
    kind.serverType.clear(); // "CLSID\{...}\" is no registry path
    EXPECT_THROW(kind.registrerServer({CATID_OPCDAServer20}), fxl::Exception);
    const std::wstring clsidKey = L"CLSID\\" + kind.clsid;
    // There is no rollback. The vendor and ProgID entries come before the server path and stay,
    // while the categories and the AppId entry come after it and are never written.
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, kind.progId + L"\\OPC\\Vendor"), L"Korvex");
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID"), kind.progId);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, clsidKey + L"\\Implemented Categories"));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"AppId\\" + kind.clsid));

    // Start-up drops the failure.
    EXPECT_NO_THROW(kind.registerWithCategories());
}

TEST_F(ServerKindTest, registersTheClassObjectUntilRevoked)
{
    fxl::opc::address_space::AddressSpace::getInstance().finalConstruct(L".");
    const GUID clsid = fxl::lexicalCast<GUID>(kind.clsid);
    // The count can be read only by changing it, so each probe adds a reference and drops it
    // again. The number includes the probe itself: with no other holder it is 1.
    const ULONG before = ::CoAddRefServerProcess();
    ::CoReleaseServerProcess();
    ASSERT_TRUE(kind.registerClassObject());
    EXPECT_TRUE(kind.classObjectRegistered);
    // While registered the process holds one server reference of its own, so that a
    // client's LockServer(TRUE) then LockServer(FALSE) never brings the count to 0.
    const ULONG during = ::CoAddRefServerProcess();
    ::CoReleaseServerProcess();
    // Both numbers contain one probe, so the difference is exactly the reference taken by
    // registering, for example 1 before and 2 now.
    EXPECT_EQ(during, before + 1);
    auto& factory = fxl::opc::FerroxFactory::instance();
    factory.LockServer(TRUE);
    factory.LockServer(FALSE);
    EXPECT_EQ(::CoAddRefServerProcess(), during);
    ::CoReleaseServerProcess();
    // Nor do stray unlocks of a client that never locked.
    factory.LockServer(FALSE);
    // Two unlocks in a row, because passing them on to COM would use up the server's own reference
    // and more.
    factory.LockServer(FALSE);
    EXPECT_EQ(::CoAddRefServerProcess(), during);
    ::CoReleaseServerProcess();
    EXPECT_NE(kind.classObjectCookie, 0u);
    EXPECT_TRUE(fxl::opc::FerroxFactory::instance().registeredWithCom());

    // This thread is in the multithreaded apartment now; COM hands out the factory.
    IOPCServer* server = nullptr;
    // The test has not entered an apartment itself, so this works only because registerClassObject
    // did. The in-process context reaches the factory registered in this process, and the registry
    // has no entry for this class id.
    ASSERT_EQ(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                                 reinterpret_cast<void**>(&server)), S_OK);
    // The status block and the vendor string inside it are separate allocations owned by the
    // caller. The string is freed first, as its pointer is lost with the block.
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    ::CoTaskMemFree(status->szVendorInfo);
    ::CoTaskMemFree(status);
    server->Release();

    // COM stays usable on this thread while registered; revoking leaves the apartment.
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    ::CoUninitialize();
    kind.revokeClassObject();
    EXPECT_FALSE(kind.classObjectRegistered);
    // S_OK means a first entry, where S_FALSE above meant that the thread was already inside. It
    // shows that revoking gave back the entry made by registering.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IUnknown* unknown = nullptr;
    EXPECT_NE(::CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown,
                                 reinterpret_cast<void**>(&unknown)), S_OK);
    ::CoUninitialize();
    kind.revokeClassObject(); // a second revocation does nothing
}

TEST_F(ServerKindTest, aClassObjectThatCannotBeRegisteredLeavesTheApartment)
{
    const ULONG before = ::CoAddRefServerProcess();
    ::CoReleaseServerProcess();
    // This text cannot become a GUID, so registering fails. The failure is reported as false and
    // not as an exception.
    kind.clsid = L"not a guid";
    EXPECT_FALSE(kind.registerClassObject());
    EXPECT_FALSE(kind.classObjectRegistered);
    // Nothing is left counting: no server reference, and client locks do not reach COM.
    EXPECT_FALSE(fxl::opc::FerroxFactory::instance().registeredWithCom());
    fxl::opc::FerroxFactory::instance().LockServer(TRUE);
    EXPECT_EQ(::CoAddRefServerProcess(), before);
    ::CoReleaseServerProcess();
    // The factory is one object for the whole process, so the lock taken above is paired here and
    // does not carry over into other tests.
    fxl::opc::FerroxFactory::instance().LockServer(FALSE);
    // The apartment was left again: entering it now is the first entry.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ::CoUninitialize();
    // Revoking is allowed after a failed registration too, so a caller need not remember how
    // registering ended.
    kind.revokeClassObject();
}

} // namespace
