/*
 * Checks that strings and string arrays cross a process boundary intact through the OPC proxy, in
 * both directions. The fixture registers the probe executable under its CLSID and has COM start
 * it; each test then queries that one object for the interfaces it needs and compares the answers
 * with texts derived from the arguments. Whatever the calls return belongs to the test, which
 * frees nested strings before the arrays that hold them. Teardown drops the last reference and
 * expects the server process to end by itself.
 */
#include "probe.h"

#include "fxl/com_ptr.h"
#include "fxl/os/win32/com/allocator.h"
#include "idl/opcda.h"
#include "tests/support/process.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fxl::ComPtr;

std::vector<DWORD> probeProcesses()
{
    return fxtest::processesNamed(L"opc_probe_server.exe");
}

// Texts that a client frees: each assertion owns what it received.
struct Text {
    explicit Text(LPWSTR s = nullptr) : p(s) {}
    ~Text() { ::CoTaskMemFree(p); }
    // A copy would free the same string twice.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Spells null as the server does, so a lost string shows up as a readable mismatch.
    std::wstring str() const { return p ? std::wstring(p) : std::wstring(L"(null)"); }
    LPWSTR p;
};

class ProxyTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::wstring command = fxtest::windowsPath(FX_PROBE_EXE);
        // The size is in bytes and includes the terminator: a path of 10 characters needs 22 bytes
        // with two-byte wchar_t.
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText() + L"\\LocalServer32").c_str(), nullptr,
                                    REG_SZ, command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // Asking for a local server only keeps the object in another process, so the calls below
        // have to be marshalled.
        ASSERT_EQ(::CoCreateInstance(CLSID_OpcProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, probe.putVoid()),
                  S_OK);
    }
    void TearDown() override
    {
        // The proxy must be released while COM is still initialized; this also lets the server's
        // object count reach zero.
        probe.reset();
        ::CoUninitialize();
        ::RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + clsidText()).c_str());
        // The probe ends with its last object.
        for (int i = 0; i < 250 && !probeProcesses().empty(); ++i)
            ::Sleep(20);
        // After up to 250 polls of 20 ms, about five seconds, a survivor counts as a failure and
        // is killed so that it can't disturb the next test. The match is by executable name alone.
        for (DWORD pid : probeProcesses()) {
            ADD_FAILURE() << "probe server still running";
            if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                ::TerminateProcess(h, 1);
                ::CloseHandle(h);
            }
        }
    }
    static std::wstring clsidText()
    {
        // A GUID in braces takes 38 characters plus the terminator, so 40 is enough.
        wchar_t text[40];
        ::StringFromGUID2(CLSID_OpcProbe, text, 40);
        return text;
    }
    template <class T>
    ComPtr<T> as()
    {
        auto p = ComPtr<T>::queryFrom(probe.raw());
        // An ASSERT macro can't be used here, as it returns without a value.
        EXPECT_TRUE(p);
        return p;
    }

    ComPtr<IUnknown> probe;
};

TEST_F(ProxyTest, stringOutParametersArriveFilled)
{
    auto space = as<IOPCBrowseServerAddressSpace>();
    LPWSTR raw = nullptr;
    ASSERT_EQ(space->GetItemID(const_cast<LPWSTR>(L"Node.Tag"), &raw), S_OK);
    Text id(raw);
    EXPECT_EQ(id.str(), L"root.Node.Tag");

    auto group = as<IOPCGroupStateMgt>();
    ASSERT_EQ(group->SetName(L"renamed group"), S_OK);
    DWORD rate = 0, lcid = 0;
    BOOL active = FALSE;
    LONG bias = 1;
    FLOAT deadband = 1;
    OPCHANDLE client = 0, server = 0;
    // The earlier string now belongs to id, so the pointer is cleared before it is reused.
    raw = nullptr;
    ASSERT_EQ(group->GetState(&rate, &active, &raw, &bias, &deadband, &lcid, &client, &server), S_OK);
    Text name(raw);
    EXPECT_EQ(name.str(), L"renamed group");
    EXPECT_EQ(rate, 1000u);
    EXPECT_EQ(server, 2u);
}

TEST_F(ProxyTest, continuationPointTravelsBothWays)
{
    auto browse = as<IOPCBrowse>();
    // Top-level arrays are [ref]: never null on the wire, even when empty.
    DWORD noIds[1] = {0};
    // Covers a first call without a continuation point and a later one with it. The text is
    // allocated, not a literal, because the callee frees what it is given.
    for (LPWSTR start : {static_cast<LPWSTR>(nullptr), fxl::os::win32::com::allocString(L"page 1")}) {
        LPWSTR point = start;
        BOOL more = FALSE;
        DWORD count = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        ASSERT_EQ(browse->Browse(const_cast<LPWSTR>(L"Node"), &point, 0, OPC_BROWSE_FILTER_ALL,
                                 const_cast<LPWSTR>(L"T*"), const_cast<LPWSTR>(L""), FALSE, FALSE, 0, noIds, &more,
                                 &count, &elements),
                  S_OK);
        Text after(point);
        // Here start serves only as a null test; the memory it pointed to may already have been
        // freed by the call.
        EXPECT_EQ(after.str(), start ? L"after page 1" : L"after (null)");
        ASSERT_EQ(count, 1u);
        Text elementName(elements[0].szName), elementId(elements[0].szItemID);
        EXPECT_EQ(elementName.str(), L"T*|");
        EXPECT_EQ(elementId.str(), L"Node.child");
        EXPECT_TRUE(more);
        ::CoTaskMemFree(elements);
    }
}

TEST_F(ProxyTest, stringArraysTravelBothWays)
{
    auto browse = as<IOPCBrowse>();
    LPWSTR ids[] = {const_cast<LPWSTR>(L"A.x"), const_cast<LPWSTR>(L"B.y"), const_cast<LPWSTR>(L"C")};
    OPCITEMPROPERTIES* items = nullptr;
    DWORD noIds[1] = {0};
    ASSERT_EQ(browse->GetProperties(3, ids, FALSE, 0, noIds, &items), S_OK);
    ASSERT_NE(items, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(items[i].dwNumProperties, 1u);
        // Three levels are freed from the inside out: the strings by Text, then each property
        // array, then the item array.
        Text id(items[i].pItemProperties->szItemID), description(items[i].pItemProperties->szDescription);
        EXPECT_EQ(id.str(), std::wstring(ids[i]) + L"!");
        EXPECT_EQ(description.str(), L"description " + std::to_wstring(i));
        ::CoTaskMemFree(items[i].pItemProperties);
    }
    ::CoTaskMemFree(items);

    auto properties = as<IOPCItemProperties>();
    DWORD pids[] = {5, 7};
    LPWSTR* newIds = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(properties->LookupItemIDs(const_cast<LPWSTR>(L"Node.Tag"), 2, pids, &newIds, &errors), S_OK);
    ASSERT_NE(newIds, nullptr);
    // Text takes over the strings, so only the pointer array is left to free below.
    Text first(newIds[0]), second(newIds[1]);
    EXPECT_EQ(first.str(), L"Node.Tag.5");
    EXPECT_EQ(second.str(), L"Node.Tag.7");
    ::CoTaskMemFree(newIds);
    ::CoTaskMemFree(errors);

    DWORD count = 0;
    DWORD* available = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(properties->QueryAvailableProperties(const_cast<LPWSTR>(L"Node.Tag"), &count, &available, &descriptions,
                                                   &types),
              S_OK);
    ASSERT_EQ(count, 2u);
    Text d1(descriptions[0]), d2(descriptions[1]);
    EXPECT_EQ(d1.str(), L"Node.Tag property 1");
    EXPECT_EQ(d2.str(), L"Node.Tag property 2");
    EXPECT_EQ(types[1], VT_I4);
    ::CoTaskMemFree(available);
    ::CoTaskMemFree(descriptions);
    ::CoTaskMemFree(types);

    auto io = as<IOPCItemIO>();
    LPCWSTR readIds[] = {L"N.a", L"N.b"};
    DWORD ages[] = {0, 0};
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    ASSERT_EQ(io->Read(2, readIds, ages, &values, &qualities, &times, &errors), S_OK);
    // The type is checked before bstrVal is read, since the union member means nothing for another
    // type.
    ASSERT_EQ(values[1].vt, VT_BSTR);
    EXPECT_EQ(std::wstring(values[0].bstrVal), L"value of N.a");
    EXPECT_EQ(std::wstring(values[1].bstrVal), L"value of N.b");
    EXPECT_EQ(qualities[0], 192);
    // Frees the BSTR inside each VARIANT; the array itself is a separate block, released
    // afterwards.
    for (int i = 0; i < 2; ++i)
        ::VariantClear(&values[i]);
    ::CoTaskMemFree(values);
    ::CoTaskMemFree(qualities);
    ::CoTaskMemFree(times);
    ::CoTaskMemFree(errors);
}

} // namespace
