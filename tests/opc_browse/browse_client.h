/*
 * Wraps the COM calls so that a test sees plain C++ values: the wrappers make a call, copy what
 * came back and free the callee's allocations, which lets results be compared with ==. browse()
 * hands the property records of its elements to takeProperties(), and both rely on take() for
 * strings. ServerFixture gets one server object per test, and as() queries that same object for
 * interfaces, so they share its state, such as the browse position. A test's own interface
 * pointers must be gone before TearDown, which checks that no object is left.
 */
#pragma once
// A server object of the library, in this process or in the browse server, and the calls of
// the browse and item interfaces with their task memory taken back.

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fxl/com_ptr.h"
#include "fxl/opc/server/ferrox.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "fxl/os/win32/com/allocator.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opcda.h"
#include "tests/support/browse_fixture.h"
#include "tests/support/process.h"

namespace browsetest {

enum class Where { inProcess, acrossProcesses };

// The result ends up in the test's name, where gtest accepts only letters, digits and underscores.
inline std::string whereName(const testing::TestParamInfo<Where>& info)
{
    return info.param == Where::inProcess ? "inProcess" : "acrossProcesses";
}

inline std::wstring text(LPCWSTR s)
{
    return s ? std::wstring(s) : std::wstring();
}

// Takes a client's string and frees it.
inline std::wstring take(LPWSTR& s)
{
    // The copy comes before the free. A null string gives an empty one, so a caller that must tell
    // the two apart has to look at the pointer first.
    std::wstring r = text(s);
    ::CoTaskMemFree(s);
    s = nullptr;
    return r;
}

struct Names {
    HRESULT hr;
    std::vector<std::wstring> names;
    // Compares the names in order, so an expected list also fixes the order of the server's
    // answer.
    bool operator==(const Names&) const = default;
};

// gtest finds this by its name and prints a failed comparison with the status in hex.
inline void PrintTo(const Names& n, std::ostream* os)
{
    *os << "hr 0x" << std::hex << static_cast<unsigned long>(n.hr) << std::dec << " "
        << testing::PrintToString(n.names);
}

// Everything an enumerator hands out, in batches of three.
inline std::vector<std::wstring> drain(IEnumString* e)
{
    std::vector<std::wstring> all;
    if (!e)
        return all;
    LPOLESTR batch[3] = {};
    ULONG fetched = 0;
    HRESULT hr;
    do {
        // A last, partial batch comes with S_FALSE and still holds strings, so they are taken
        // before the status ends the loop. Five names arrive as three with S_OK, then two with
        // S_FALSE.
        hr = e->Next(3, batch, &fetched);
        for (ULONG i = 0; i < fetched; ++i)
            all.push_back(take(batch[i]));
    } while (hr == S_OK);
    return all;
}

struct Property {
    DWORD id = 0;
    VARTYPE type = 0;
    std::wstring description;
    std::wstring itemId;
    fxl::os::win32::com::Variant value;
    HRESULT hr = 0;
};

struct ItemProperties {
    HRESULT hr = 0;
    std::vector<Property> properties;
};

// Empties the record it is given: strings, variants and the array are freed here, so the caller
// frees only what holds the record.
inline ItemProperties takeProperties(OPCITEMPROPERTIES& r)
{
    ItemProperties out{r.hrErrorID, {}};
    for (DWORD i = 0; i < r.dwNumProperties; ++i) {
        OPCITEMPROPERTY& p = r.pItemProperties[i];
        Property q;
        q.id = p.dwPropertyID;
        q.type = p.vtDataType;
        q.description = take(p.szDescription);
        q.itemId = take(p.szItemID);
        q.value.copyFrom(&p.vValue);
        ::VariantClear(&p.vValue);
        q.hr = p.hrErrorID;
        out.properties.push_back(std::move(q));
    }
    ::CoTaskMemFree(r.pItemProperties);
    // With a zero count and a null array, a second pass over the same record finds nothing to
    // free.
    r = OPCITEMPROPERTIES{};
    return out;
}

struct Element {
    std::wstring name;
    std::wstring id;
    DWORD flags = 0;
    ItemProperties properties;
};

struct BrowseResult {
    HRESULT hr = E_FAIL;
    std::wstring continuation;
    // Tells a null point from an empty string, which take() turns into the same text.
    bool continuationGiven = false;
    // Starts as TRUE so that a test expecting FALSE proves the server wrote it.
    BOOL more = TRUE;
    std::vector<Element> elements;

    std::vector<std::wstring> ids() const
    {
        std::vector<std::wstring> r;
        for (const Element& e : elements)
            r.push_back(e.id);
        return r;
    }
};

// The defaults ask for the whole root: an empty start, no page limit, leaves and branches, no
// properties.
struct BrowseCall {
    std::wstring start;
    std::wstring continuation;
    DWORD max = 0;
    OPCBROWSEFILTER filter = OPC_BROWSE_FILTER_ALL;
    std::wstring nameFilter;
    BOOL allProperties = FALSE;
    BOOL values = FALSE;
    std::vector<DWORD> propertyIds;
};

inline BrowseResult browse(IOPCBrowse& b, const BrowseCall& c)
{
    BrowseResult r;
    // The point goes in and comes out, and the callee may free it and return another, so it has to
    // be task memory and not a pointer into the wstring.
    LPWSTR point = c.continuation.empty() ? nullptr : fxl::os::win32::com::allocString(c.continuation);
    std::vector<DWORD> ids = c.propertyIds;
    ids.push_back(0); // [ref] arrays are never null on the wire
    // The count and the array pointer start with junk, so the checks after a failure show that the
    // server itself cleared them.
    DWORD count = 99;
    OPCBROWSEELEMENT* elements = reinterpret_cast<OPCBROWSEELEMENT*>(1);
    r.hr = b.Browse(const_cast<LPWSTR>(c.start.c_str()), &point, c.max, c.filter,
                    const_cast<LPWSTR>(c.nameFilter.c_str()), const_cast<LPWSTR>(L""), c.allProperties, c.values,
                    static_cast<DWORD>(c.propertyIds.size()), ids.data(), &r.more, &count, &elements);
    r.continuationGiven = point != nullptr;
    // Taken before the status is looked at, since a failed call hands back a point too.
    r.continuation = take(point);
    if (FAILED(r.hr)) {
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(elements, nullptr);
        return r;
    }
    for (DWORD i = 0; i < count; ++i) {
        Element e;
        e.name = take(elements[i].szName);
        e.id = take(elements[i].szItemID);
        e.flags = elements[i].dwFlagValue;
        e.properties = takeProperties(elements[i].ItemProperties);
        r.elements.push_back(std::move(e));
    }
    ::CoTaskMemFree(elements);
    return r;
}

class ServerFixture : public testing::TestWithParam<Where> {
protected:
    void SetUp() override
    {
        // The multithreaded apartment lets threads started by a test use the interface pointers
        // made here.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        if (GetParam() == Where::inProcess) {
            fxtest::fillBrowseFixture(fxl::opc::address_space::AddressSpace::getInstance());
            ASSERT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, server.putVoid()), S_OK);
        } else {
            // COM has to find the class registered before it can start the server, which fills a
            // tree of its own in its own process.
            ASSERT_TRUE(fxtest::registerLocalServer(fxtest::CLSID_BrowseServer, fxtest::windowsPath(FX_BROWSE_SERVER_EXE)));
            ASSERT_EQ(::CoCreateInstance(fxtest::CLSID_BrowseServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                         server.putVoid()),
                      S_OK);
        }
    }
    void TearDown() override
    {
        // The last reference goes while COM is still up, and only then can the server process end
        // or the count of live objects reach zero.
        server.reset();
        ::CoUninitialize();
        if (GetParam() == Where::acrossProcesses) {
            fxtest::unregisterLocalServer(fxtest::CLSID_BrowseServer);
            EXPECT_TRUE(fxtest::endBrowseServers()) << "the browse server ends with its last object";
        } else {
            EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 0);
        }
    }

    template <class T>
    fxl::ComPtr<T> as()
    {
        auto p = fxl::ComPtr<T>::queryFrom(server.raw());
        EXPECT_TRUE(p);
        return p;
    }

    Names browseIds(IOPCBrowseServerAddressSpace& s, OPCBROWSETYPE type, const wchar_t* filter = L"",
                    DWORD access = 0, VARTYPE vt = VT_EMPTY)
    {
        fxl::ComPtr<IEnumString> e;
        // The interface takes the data type before the access rights, the other way round from
        // this method's parameters.
        Names r{s.BrowseOPCItemIDs(type, filter, vt, access, e.put()), {}};
        if (SUCCEEDED(r.hr)) {
            EXPECT_TRUE(e) << "a success gives an enumerator";
        }
        // S_FALSE counts as a success, so an empty listing still has an enumerator; after a
        // failure the null one drains to no names.
        r.names = drain(e.raw());
        return r;
    }

    std::wstring itemId(IOPCBrowseServerAddressSpace& s, const wchar_t* name, HRESULT expected = S_OK)
    {
        // Junk again, so that a null after a refusal must come from the server.
        LPWSTR id = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(s.GetItemID(const_cast<LPWSTR>(name), &id), expected) << testing::PrintToString(std::wstring(name));
        if (expected == S_OK) {
            EXPECT_NE(id, nullptr) << "even an empty id is task memory";
        } else {
            EXPECT_EQ(id, nullptr);
        }
        return take(id);
    }

    fxl::opc::FerroxFactory factory;
    fxl::ComPtr<IUnknown> server;
};

} // namespace browsetest
