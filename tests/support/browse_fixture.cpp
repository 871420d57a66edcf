/*
 * Fills address spaces for the browsing tests and the benchmark, and registers, unregisters and
 * ends the browse server's processes. Both fill functions call finalConstruct first and add each
 * branch before the leaves under it, with one helper setting the type and rights of each leaf. The
 * registry functions build their key through the same helper, so what one writes the other
 * removes.
 */
#include "tests/support/browse_fixture.h"

#include <objbase.h>

#include <string>

#include "fxl/os/win32/com/variant.h"
#include "tests/support/process.h"
#include "idl/opc_constants.h"

namespace fxtest {

namespace {

using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::TagPtr;

// Returns the tag so that the caller can go on to set its units, value or time.
TagPtr leaf(AddressSpace& space, const std::wstring& id, VARTYPE type, DWORD rights)
{
    TagPtr tag = space.addLeaf(id);
    tag->changeDataType(type);
    tag->setAccessRights(rights);
    return tag;
}

std::wstring clsidKey(const CLSID& clsid)
{
    // A GUID in braces takes 38 characters and a terminator, so 40 is enough.
    wchar_t text[40];
    ::StringFromGUID2(clsid, text, 40);
    return std::wstring(L"CLSID\\") + text;
}

} // namespace

void fillBrowseFixture(AddressSpace& space)
{
    space.finalConstruct(L".");
    // A test that edited the tree gets it back as it was.
    for (const wchar_t* branch : {L"Boiler", L"Empty", L"Line", L"Names", L"Pump1"})
        if (space.isExistBranch(branch))
            space.removeBranch(branch);
    space.removeLeaf(L"Ambient");
    constexpr DWORD read = OPC_READABLE;
    constexpr DWORD readWrite = OPC_READABLE | OPC_WRITEABLE;

    leaf(space, L"Ambient", VT_R8, read)->setEngineeringUnits({L"\u00B0C", true, -40, 85});
    space.addBranch(L"Boiler");
    space.addBranch(L"Boiler.Burner");
    leaf(space, L"Boiler.Burner.Flame", VT_I1, readWrite);
    leaf(space, L"Boiler.Level", VT_R8, readWrite);
    space.addBranch(L"Empty");
    space.addBranch(L"Line");
    for (const wchar_t* name : {L"A", L"B", L"C", L"D", L"E"})
        leaf(space, std::wstring(L"Line.") + name, VT_I4, read);
    space.addBranch(L"Line.Sub");
    space.addBranch(L"Names");
    for (const wchar_t* name : fixtureNames)
        leaf(space, std::wstring(L"Names.") + name, VT_I4, read);

    space.addBranch(L"Pump1");
    leaf(space, L"Pump1.Hidden", VT_I4, OPC_WRITEABLE);
    fxl::os::win32::com::Variant v;
    TagPtr pressure = leaf(space, L"Pump1.Pressure", VT_R4, readWrite);
    v = 1.5f;
    pressure->setValue(v);
    pressure->setStaleTimeout(3600);
    TagPtr speed = leaf(space, L"Pump1.Speed", VT_I4, read);
    v = std::int32_t{1450};
    speed->setValue(v);
    TagPtr stale = leaf(space, L"Pump1.Stale", VT_I4, readWrite);
    v = std::int32_t{7};
    stale->setValue(v);
    // The store's own time is moved back one hour, so this has to follow setValue. FILETIME counts
    // 100 ns steps, 10,000,000 a second, and the 64-bit union carries the borrow between its
    // halves. An age of 3600 s against a timeout of 5 s makes the tag stale.
    FILETIME hourAgo = stale->getTimeStamp();
    ULARGE_INTEGER t{{hourAgo.dwLowDateTime, hourAgo.dwHighDateTime}};
    t.QuadPart -= 3600ull * 10'000'000ull;
    hourAgo = {t.LowPart, t.HighPart};
    stale->setTimeStamp(hourAgo);
    stale->setStaleTimeout(5);
    TagPtr status = leaf(space, L"Pump1.Status", VT_BSTR, readWrite);
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = ::SysAllocString(L"running");
    status->setValue(text);
    ::VariantClear(&text);
}

void fillBenchTree(AddressSpace& space, std::size_t flatLeaves, std::size_t pageLeaves)
{
    space.finalConstruct(L".");
    // Guards the unsigned subtraction. With 2,500 and 500, 2,000 leaves go to Flat0 and Flat1;
    // when pageLeaves is the larger, only Page is filled, with all of its leaves.
    const std::size_t inBranches = flatLeaves > pageLeaves ? flatLeaves - pageLeaves : 0;
    for (std::size_t i = 0; i < inBranches; ++i) {
        const std::wstring branch = L"Flat" + std::to_wstring(i / 1000);
        // The branch is added at its first leaf: 1000 opens Flat1, and 1234 becomes Flat1.Tag234.
        if (i % 1000 == 0)
            space.addBranch(branch);
        leaf(space, branch + L".Tag" + std::to_wstring(i % 1000), VT_R4, OPC_READABLE);
    }
    space.addBranch(L"Page");
    // Starting at 100000 keeps the numbers six digits long for up to 900,000 leaves, so text order
    // equals number order.
    for (std::size_t i = 0; i < pageLeaves; ++i)
        leaf(space, L"Page.Tag" + std::to_wstring(100000 + i), VT_R4, OPC_READABLE);
}

bool registerLocalServer(const CLSID& clsid, const std::wstring& commandLine)
{
    // The null name writes the key's default value; the size is in bytes and includes the
    // terminator.
    return ::RegSetKeyValueW(HKEY_CLASSES_ROOT, (clsidKey(clsid) + L"\\LocalServer32").c_str(), nullptr, REG_SZ,
                             commandLine.c_str(), static_cast<DWORD>((commandLine.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

// Removes the whole class key, not just LocalServer32.
void unregisterLocalServer(const CLSID& clsid)
{
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey(clsid).c_str());
}

bool endBrowseServers()
{
    // 750 rounds of 20 ms make the 15 s; the loop stops early once no server is left.
    for (int i = 0; i < 750 && !processesNamed(L"opc_browse_server.exe").empty(); ++i)
        ::Sleep(20);
    bool ended = true;
    for (DWORD pid : processesNamed(L"opc_browse_server.exe")) {
        // Set before the open, so a process that cannot be opened still counts as left over.
        ended = false;
        if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
            ::TerminateProcess(h, 1);
            ::CloseHandle(h);
        }
    }
    return ended;
}

} // namespace fxtest
