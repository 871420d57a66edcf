/*
 * Checks what clients see when the tree changes beneath them, and how the interfaces answer bad
 * arguments. The edits go straight to the process-wide AddressSpace, the same one the server
 * object reads. Two tests edit between calls, so their results are exact; the third edits from
 * another thread and can only check that each status is one of those the race allows. The argument
 * tests call the interfaces directly, because the wrappers cannot pass null pointers.
 */
#include "browse_client.h"

#include <atomic>
#include <thread>

#include "fxl/opc/address_space/address_space.h"
#include "idl/opc_error.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace browsetest {
namespace {

using fxl::opc::address_space::AddressSpace;
using Strings = std::vector<std::wstring>;

// The configuration edits the tree under the clients' feet; only in-process can a test do that.
using BrowseEdits = ServerFixture;
using BadArguments = ServerFixture;

// The position outlives its branch: it keeps its id, lists nothing and can still be moved up, one
// level at a time.
TEST_P(BrowseEdits, aRemovedPositionStaysUsable)
{
    auto s = as<IOPCBrowseServerAddressSpace>();
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Boiler.Burner"), S_OK);
    AddressSpace::getInstance().removeBranch(L"Boiler");

    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF), (Names{S_FALSE, {}}));
    EXPECT_EQ(itemId(*s.get(), L""), L"Boiler.Burner");
    // Flame went with the branch, so it can be neither named nor entered.
    EXPECT_EQ(itemId(*s.get(), L"Flame", E_INVALIDARG), L"");
    EXPECT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Flame"), E_INVALIDARG);
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_UP, L""), S_OK);
    // Boiler is gone too, yet moving up stops there and does not jump to the nearest branch that
    // still exists.
    EXPECT_EQ(itemId(*s.get(), L""), L"Boiler");
    EXPECT_EQ(browseIds(*s.get(), OPC_BRANCH), (Names{S_FALSE, {}}));
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_UP, L""), S_OK);
    EXPECT_EQ(itemId(*s.get(), L""), L"");
    EXPECT_EQ(browseIds(*s.get(), OPC_BRANCH), (Names{S_OK, {L"Empty", L"Line", L"Names", L"Pump1"}}));
    // Once left, the removed branch cannot be entered again.
    EXPECT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Boiler.Burner"), E_INVALIDARG);
}

// A continuation point is the id of an element, not an index, so what counts is whether that
// element still exists when the next page is asked for.
TEST_P(BrowseEdits, removalsBetweenPages)
{
    auto b = as<IOPCBrowse>();
    BrowseResult r = browse(*b.get(), {.start = L"Line", .max = 2, .filter = OPC_BROWSE_FILTER_ITEMS});
    ASSERT_EQ(r.continuation, L"Line.C");
    AddressSpace::getInstance().removeLeaf(L"Line.C");
    EXPECT_EQ(browse(*b.get(), {.start = L"Line", .continuation = L"Line.C", .max = 2}).hr,
              OPC_E_INVALIDCONTINUATIONPOINT);
    // A point still there goes on from where it names.
    r = browse(*b.get(), {.start = L"Line", .continuation = L"Line.B", .max = 2, .filter = OPC_BROWSE_FILTER_ITEMS});
    // The page starts with the element the point names. With C removed, two leaves from B on are B
    // and D, and E is next.
    EXPECT_EQ(r.ids(), (Strings{L"Line.B", L"Line.D"}));
    EXPECT_EQ(r.continuation, L"Line.E");

    AddressSpace::getInstance().removeBranch(L"Line");
    // Both the start and the point are gone, and the start is what gets reported.
    EXPECT_EQ(browse(*b.get(), {.start = L"Line", .continuation = L"Line.E"}).hr, OPC_E_UNKNOWNITEMID);
    auto s = as<IOPCBrowseServerAddressSpace>();
    EXPECT_EQ(itemId(*s.get(), L""), L"Line") << "the position stays on the removed branch";
    EXPECT_EQ(itemId(*s.get(), L"E", E_INVALIDARG), L"");
}

// Three threads share one server object. The editor adds and removes Churn 300 times, the
// positioner moves and lists by position, and this thread pages and reads until the editor sets
// stop.
TEST_P(BrowseEdits, clientsBrowseWhileTheConfigurationChanges)
{
    auto s = as<IOPCBrowseServerAddressSpace>();
    auto b = as<IOPCBrowse>();
    auto io = as<IOPCItemIO>();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    // Counts a status outside the allowed list instead of failing on the spot, so the threads need
    // only an atomic and the test is judged once at the end.
    auto expect = [&](HRESULT hr, std::initializer_list<HRESULT> allowed) {
        for (HRESULT a : allowed)
            if (hr == a)
                return;
        ++unexpected;
    };
    std::jthread editor([&] {
        AddressSpace& space = AddressSpace::getInstance();
        for (int i = 0; i < 300; ++i) {
            space.addBranch(L"Churn");
            for (int j = 0; j < 5; ++j)
                space.addLeaf(L"Churn.T" + std::to_wstring(j));
            space.removeBranch(L"Churn");
        }
        // The editor alone ends the other loops. If the assertion below leaves the test early, the
        // destructors still join both threads, because the editor always gets here.
        stop = true;
    });
    std::jthread positioner([&] {
        while (!stop) {
            expect(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Churn"), {S_OK, E_INVALIDARG});
            fxl::ComPtr<IEnumString> e;
            // Whatever happened to Churn since the move, listing the position must succeed, with
            // names or without.
            expect(s->BrowseOPCItemIDs(OPC_LEAF, L"T*", VT_EMPTY, 0, e.put()), {S_OK, S_FALSE});
            (void)drain(e.raw());
            // E_FAIL means the position was at the root, for instance because Churn did not exist
            // when the move was tried.
            expect(s->ChangeBrowsePosition(OPC_BROWSE_UP, L""), {S_OK, E_FAIL});
        }
    });
    while (!stop) {
        BrowseResult r = browse(*b.get(), {.start = L"Churn", .max = 2, .allProperties = TRUE});
        expect(r.hr, {S_OK, S_FALSE, OPC_E_UNKNOWNITEMID});
        // Churn may vanish between the two pages, or come back without the leaf the point names,
        // hence the extra status allowed for the second page.
        if (!r.continuation.empty()) {
            r = browse(*b.get(), {.start = L"Churn", .continuation = r.continuation, .max = 2});
            expect(r.hr, {S_OK, S_FALSE, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDCONTINUATIONPOINT});
        }
        LPCWSTR ids[] = {L"Churn.T1"};
        DWORD ages[] = {0};
        VARIANT* values = nullptr;
        WORD* qualities = nullptr;
        FILETIME* times = nullptr;
        HRESULT* errors = nullptr;
        // Read succeeds as a whole even when the item is missing; the item's own error tells, so
        // errors[0] can be read after this check.
        ASSERT_TRUE(SUCCEEDED(io->Read(1, ids, ages, &values, &qualities, &times, &errors)));
        expect(errors[0], {S_OK, OPC_E_INVALIDITEMID});
        ::VariantClear(values);
        // All four arrays belong to the caller. The variant is cleared first, since freeing the
        // array would not release what it holds.
        for (void* p : {static_cast<void*>(values), static_cast<void*>(qualities), static_cast<void*>(times),
                        static_cast<void*>(errors)})
            ::CoTaskMemFree(p);
    }
    // Both threads have to be done before the count is final.
    editor.join();
    positioner.join();
    EXPECT_EQ(unexpected, 0);
}

// Runs only in-process, where a null reaches the server's own checks; across processes the
// marshalling code would refuse a null [ref] pointer first. Outputs start with junk such as 1, so
// a null afterwards shows that the server cleared them even though it refused the call.
TEST_P(BadArguments, failWithoutOutputsLeftBehind)
{
    auto s = as<IOPCBrowseServerAddressSpace>();
    EXPECT_EQ(s->QueryOrganization(nullptr), E_INVALIDARG);
    // A missing enumerator output is E_POINTER, where the other missing pointers here give
    // E_INVALIDARG.
    EXPECT_EQ(s->BrowseOPCItemIDs(OPC_FLAT, L"", VT_EMPTY, 0, nullptr), E_POINTER);
    LPWSTR id = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(s->GetItemID(nullptr, &id), E_INVALIDARG);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(s->GetItemID(const_cast<LPWSTR>(L"Ambient"), nullptr), E_INVALIDARG);
    EXPECT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_DOWN, nullptr), E_INVALIDARG);

    auto b = as<IOPCBrowse>();
    LPWSTR ids[] = {const_cast<LPWSTR>(L"Pump1.Speed")};
    OPCITEMPROPERTIES* records = reinterpret_cast<OPCITEMPROPERTIES*>(1);
    EXPECT_EQ(b->GetProperties(0, ids, FALSE, 0, nullptr, &records), E_INVALIDARG);
    EXPECT_EQ(records, nullptr);
    records = reinterpret_cast<OPCITEMPROPERTIES*>(1);
    // Two property ids are announced but no array is given; the call before it asked for no items
    // at all.
    EXPECT_EQ(b->GetProperties(1, ids, FALSE, 2, nullptr, &records), E_INVALIDARG);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(b->GetProperties(1, nullptr, FALSE, 0, nullptr, &records), E_INVALIDARG);
    EXPECT_EQ(b->GetProperties(1, ids, FALSE, 0, nullptr, nullptr), E_INVALIDARG);

    LPWSTR point = nullptr;
    BOOL more = TRUE;
    DWORD count = 5;
    OPCBROWSEELEMENT* elements = reinterpret_cast<OPCBROWSEELEMENT*>(1);
    // The address of the continuation point is required, even for a first page that has no point
    // to pass.
    EXPECT_EQ(b->Browse(nullptr, nullptr, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 0, nullptr, &more,
                        &count, &elements),
              E_INVALIDARG);
    EXPECT_EQ(b->Browse(nullptr, &point, 0, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 0, nullptr, nullptr,
                        &count, &elements),
              E_INVALIDARG);
    // Null strings stand for empty ones in-process: the root, no point, no filter.
    ASSERT_EQ(b->Browse(nullptr, &point, 0, OPC_BROWSE_FILTER_BRANCHES, nullptr, nullptr, FALSE, FALSE, 0, nullptr,
                        &more, &count, &elements),
              S_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(take(point), L"");
    // No properties were asked for, so the two strings are all there is to free in each element
    // before the array goes.
    for (DWORD i = 0; i < count; ++i) {
        take(elements[i].szName);
        take(elements[i].szItemID);
    }
    ::CoTaskMemFree(elements);

    auto p = as<IOPCItemProperties>();
    DWORD n = 3;
    DWORD* pids = reinterpret_cast<DWORD*>(1);
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    EXPECT_EQ(p->QueryAvailableProperties(nullptr, &n, &pids, &descriptions, &types), E_INVALIDARG);
    // Each output array is required, even if the others are there.
    EXPECT_EQ(p->QueryAvailableProperties(ids[0], &n, &pids, &descriptions, nullptr), E_INVALIDARG);
    DWORD one[] = {1};
    VARIANT* values = reinterpret_cast<VARIANT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    // The array is fine and only the count is zero, so it is the count that gets refused.
    EXPECT_EQ(p->GetItemProperties(ids[0], 0, one, &values, &errors), E_INVALIDARG);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(p->GetItemProperties(ids[0], 1, nullptr, &values, &errors), E_INVALIDARG);
    LPWSTR* newIds = reinterpret_cast<LPWSTR*>(1);
    EXPECT_EQ(p->LookupItemIDs(ids[0], 0, one, &newIds, &errors), E_INVALIDARG);
    EXPECT_EQ(newIds, nullptr);

    auto io = as<IOPCItemIO>();
    LPCWSTR readIds[] = {L"Pump1.Speed"};
    WORD* qualities = reinterpret_cast<WORD*>(1);
    FILETIME* times = reinterpret_cast<FILETIME*>(1);
    values = reinterpret_cast<VARIANT*>(1);
    EXPECT_EQ(io->Read(1, readIds, nullptr, &values, &qualities, &times, &errors), E_INVALIDARG);
    // The array called one serves as the list of ages here, which leaves the missing errors output
    // as the only thing wrong.
    EXPECT_EQ(io->Read(1, readIds, one, &values, &qualities, &times, nullptr), E_INVALIDARG);
    // Set to junk again, as earlier calls may have changed it and the check for null would then
    // prove nothing.
    errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(io->WriteVQT(1, readIds, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
}

INSTANTIATE_TEST_SUITE_P(, BrowseEdits, testing::Values(Where::inProcess), whereName);
INSTANTIATE_TEST_SUITE_P(, BadArguments, testing::Values(Where::inProcess), whereName);

} // namespace
} // namespace browsetest
