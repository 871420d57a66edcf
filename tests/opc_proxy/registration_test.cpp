// ferrox_ps.dll's own registration in the prefix's registry, beside another vendor's proxy/stub
// of the same standard interfaces. Every test leaves our proxy registered for all of them, as
// the other tests of the prefix need it.
#include "idl/opccomn.h"
#include "idl/opcda.h"
#include "tests/support/process.h"
#include "tests/support/registry.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using fxtest::keyExists;
using fxtest::readString;

// Gives the id in braces with uppercase hex digits. Keys and class ids are compared as exact text
// here, so this spelling matters.
std::wstring text(const GUID& id)
{
    // A GUID in braces takes 38 characters, and the terminator makes 39, so 40 is enough and the
    // call cannot run out of room.
    wchar_t t[40];
    ::StringFromGUID2(id, t, 40);
    return t;
}

const std::wstring proxyClsid = L"{8DF8C03A-EEF5-47E6-BBB9-410E10A0D4DE}";
// Another vendor's proxy/stub.
const std::wstring foreignClsid = L"{3B540F3C-7A1E-4C8B-9E57-5D2C0F6A9B11}";

struct Interface {
    // Points at the IID constant itself. The tests pick out single interfaces by comparing this
    // address, not the 16 bytes.
    const IID* iid;
    const wchar_t* name;
    // Counts the three methods of IUnknown as well: IOPCShutdown adds one of its own and stands
    // here with 4.
    int methods;
};
const Interface ours[] = {
    {&IID_IOPCShutdown, L"IOPCShutdown", 4},
    {&IID_IOPCCommon, L"IOPCCommon", 8},
    {&IID_IOPCServer, L"IOPCServer", 9},
    {&IID_IOPCBrowseServerAddressSpace, L"IOPCBrowseServerAddressSpace", 8},
    {&IID_IOPCGroupStateMgt, L"IOPCGroupStateMgt", 7},
    {&IID_IOPCSyncIO, L"IOPCSyncIO", 5},
    {&IID_IOPCItemMgt, L"IOPCItemMgt", 10},
    {&IID_IEnumOPCItemAttributes, L"IEnumOPCItemAttributes", 7},
    {&IID_IOPCDataCallback, L"IOPCDataCallback", 7},
    {&IID_IOPCAsyncIO2, L"IOPCAsyncIO2", 9},
    {&IID_IOPCItemProperties, L"IOPCItemProperties", 6},
    {&IID_IOPCItemDeadbandMgt, L"IOPCItemDeadbandMgt", 6},
    {&IID_IOPCBrowse, L"IOPCBrowse", 5},
    {&IID_IOPCItemIO, L"IOPCItemIO", 5},
    {&IID_IOPCSyncIO2, L"IOPCSyncIO2", 7},
    {&IID_IOPCAsyncIO3, L"IOPCAsyncIO3", 12},
    {&IID_IOPCGroupStateMgt2, L"IOPCGroupStateMgt2", 9},
};

std::wstring interfaceKey(const IID& iid)
{
    return L"Interface\\" + text(iid);
}

// Reads the default value of the subkey that tells COM which proxy/stub class marshals the
// interface. An empty result means that no proxy is named.
std::optional<std::wstring> proxyOf(const IID& iid)
{
    return readString(HKEY_CLASSES_ROOT, interfaceKey(iid) + L"\\ProxyStubClsid32");
}

// Writes the default value at the path and creates the missing keys on the way. The size is in
// bytes and includes the terminator: "9" gives (1 + 1) * 2 = 4. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void setText(const std::wstring& path, const std::wstring& value)
{
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, path.c_str(), nullptr, REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS)
        << testing::PrintToString(path);
}

// Loads the proxy DLL into the test process and calls its registration entry points directly. Both
// ends of a test go through restore(), so a test may leave the keys of these interfaces in any mix
// of foreign, own and missing entries.
class ProxyRegistration : public testing::Test {
protected:
    void SetUp() override
    {
        dll_ = ::LoadLibraryW(fxtest::windowsPath(FX_PS_DLL).c_str());
        ASSERT_NE(dll_, nullptr);
        registerServer_ = reinterpret_cast<Entry>(reinterpret_cast<void*>(::GetProcAddress(dll_, "DllRegisterServer")));
        unregisterServer_ =
            reinterpret_cast<Entry>(reinterpret_cast<void*>(::GetProcAddress(dll_, "DllUnregisterServer")));
        ASSERT_NE(registerServer_, nullptr);
        ASSERT_NE(unregisterServer_, nullptr);
        restore(); // after a run that did not get to its TearDown
    }
    void TearDown() override
    {
        // gtest runs TearDown even when an ASSERT in SetUp failed, and dll_ is null if the load
        // was what failed.
        if (dll_) {
            restore();
            for (const Interface& i : ours)
                EXPECT_EQ(proxyOf(*i.iid), proxyClsid) << "left unregistered: " << testing::PrintToString(i.name);
            ::FreeLibrary(dll_);
        }
    }

    // The prefix's normal state: no foreign proxy, ours registered for every interface.
    void restore()
    {
        // The foreign entries must go before registerServer_ runs. Registration leaves an
        // interface alone that names another proxy, so in the opposite order IOPCServer would keep
        // the foreign class id.
        for (const Interface& i : ours)
            if (proxyOf(*i.iid) == foreignClsid)
                ::RegDeleteTreeW(HKEY_CLASSES_ROOT, interfaceKey(*i.iid).c_str());
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + foreignClsid).c_str());
        EXPECT_EQ(registerServer_(), S_OK);
    }

    // IOPCServer served by another vendor's proxy/stub, as on a machine with other OPC programs.
    void registerForeignServerProxy()
    {
        // Our own entry is deleted first, so that the key holds nothing but what the other
        // vendor's setup would write.
        const std::wstring key = interfaceKey(IID_IOPCServer);
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        setText(key, L"IOPCServer");
        setText(key + L"\\NumMethods", L"9");
        setText(key + L"\\ProxyStubClsid32", foreignClsid);
        setText(L"CLSID\\" + foreignClsid + L"\\InprocServer32", L"C:\\Program Files\\Other\\opcproxy.dll");
    }

    using Entry = HRESULT(WINAPI*)();
    // The two entry points below lead into this module and may be called only until FreeLibrary.
    HMODULE dll_ = nullptr;
    Entry registerServer_ = nullptr;
    Entry unregisterServer_ = nullptr;
};

TEST_F(ProxyRegistration, registersEveryInterfaceOnACleanMachine)
{
    // SetUp has just registered everything, so the clean machine is made by unregistering, and the
    // loop proves that whole interface keys went, not just their values.
    ASSERT_EQ(unregisterServer_(), S_OK);
    for (const Interface& i : ours) {
        SCOPED_TRACE(testing::PrintToString(i.name));
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, interfaceKey(*i.iid)));
    }
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + proxyClsid));

    ASSERT_EQ(registerServer_(), S_OK);
    ASSERT_EQ(registerServer_(), S_OK); // over its own registration
    for (const Interface& i : ours) {
        SCOPED_TRACE(testing::PrintToString(i.name));
        EXPECT_EQ(proxyOf(*i.iid), proxyClsid);
        EXPECT_EQ(readString(HKEY_CLASSES_ROOT, interfaceKey(*i.iid)), i.name);
        // The registry holds the count as decimal text, so 12 for IOPCAsyncIO3 is compared as
        // "12".
        EXPECT_EQ(readString(HKEY_CLASSES_ROOT, interfaceKey(*i.iid) + L"\\NumMethods"), std::to_wstring(i.methods));
    }
    const std::wstring server = L"CLSID\\" + proxyClsid + L"\\InprocServer32";
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, server), fxtest::windowsPath(FX_PS_DLL));
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, server, L"ThreadingModel"), L"Both");
}

TEST_F(ProxyRegistration, keepsAnotherVendorsProxyAndRemovesOnlyWhatNamesOurs)
{
    // The foreign proxy has to be in place before registerServer_ is called, since the test is
    // about what registration does with an entry it finds.
    registerForeignServerProxy();
    // A type library registered under one of our interfaces stays when ours goes.
    const std::wstring typeLib = interfaceKey(IID_IOPCCommon) + L"\\TypeLib";
    setText(typeLib, L"{3B540F3C-7A1E-4C8B-9E57-5D2C0F6A9B12}");

    ASSERT_EQ(registerServer_(), S_OK);
    EXPECT_EQ(proxyOf(IID_IOPCServer), foreignClsid);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, interfaceKey(IID_IOPCServer)), L"IOPCServer");
    for (const Interface& i : ours) {
        // Comparing addresses is enough, because the table stores pointers to the same IID
        // constants.
        if (i.iid != &IID_IOPCServer) {
            EXPECT_EQ(proxyOf(*i.iid), proxyClsid) << testing::PrintToString(i.name);
        }
    }

    ASSERT_EQ(unregisterServer_(), S_OK);
    EXPECT_EQ(proxyOf(IID_IOPCServer), foreignClsid);
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, interfaceKey(IID_IOPCServer) + L"\\NumMethods"), L"9");
    EXPECT_EQ(readString(HKEY_CLASSES_ROOT, L"CLSID\\" + foreignClsid + L"\\InprocServer32"),
              L"C:\\Program Files\\Other\\opcproxy.dll");
    // Only our proxy subkey is gone from IOPCCommon. The interface key survives because the
    // TypeLib subkey still hangs below it.
    EXPECT_FALSE(proxyOf(IID_IOPCCommon));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, typeLib));
    for (const Interface& i : ours) {
        // These two keys stay for different reasons, one for its foreign proxy and one for its
        // type library. The others held nothing but our entries and must be gone completely.
        if (i.iid != &IID_IOPCServer && i.iid != &IID_IOPCCommon) {
            EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, interfaceKey(*i.iid))) << testing::PrintToString(i.name);
        }
    }
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + proxyClsid));
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, interfaceKey(IID_IOPCCommon).c_str());
}

} // namespace
