/*
 * Drives the item side of a group: adding and validating items, batch calls by server handle, dead
 * bands, the attribute enumerator, and group items that read and write leaves directly. The
 * helpers copy the callee's raw arrays into vectors and free them, so that a test can compare a
 * whole list of errors at once. The fixture supplies one leaf and one empty group, and reading the
 * attributes back shows what a call really changed. Server handles are drawn from a shared
 * counter, so expected handles are stated relative to one another.
 */
#include "group_fixture.h"

#include "fxl/opc/group/group_item.h"
#include "fxl/opc/group/server_handle_counter.h"

namespace {

using fxl::ComPtr;
using fxl::os::win32::com::TaskMem;
using fxl::os::win32::com::Variant;

// The outcome of one add or validate call; both vectors stay empty when the whole call fails. The
// results are shallow copies, and nothing here frees a pBlob.
struct Batch {
    HRESULT hr = E_FAIL;
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
};

// The definition borrows the characters of `id`, so the string must outlive the call that uses it.
// A temporary, as in def(L""), lives to the end of the full expression, which covers the add()
// around it.
OPCITEMDEF def(const std::wstring& id, VARTYPE type = VT_EMPTY, OPCHANDLE client = 0, BOOL active = TRUE)
{
    OPCITEMDEF d{};
    d.szItemID = const_cast<LPWSTR>(id.c_str());
    d.vtRequestedDataType = type;
    d.hClient = client;
    d.bActive = active;
    return d;
}

Batch add(IOPCItemMgt* items, std::vector<OPCITEMDEF> defs, bool validate = false)
{
    Batch b;
    // Both pointers start as non-null junk, so that the failure branch can tell a callee that
    // cleared them from one that left them alone.
    OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    const DWORD n = static_cast<DWORD>(defs.size());
    b.hr = validate ? items->ValidateItems(n, defs.data(), FALSE, &results, &errors)
                    : items->AddItems(n, defs.data(), &results, &errors);
    TaskMem<OPCITEMRESULT> r(results);
    TaskMem<HRESULT> e(errors);
    // S_FALSE counts as success here: some entries failed, yet both arrays are there with n
    // elements.
    if (SUCCEEDED(b.hr)) {
        b.results.assign(results, results + n);
        b.errors.assign(errors, errors + n);
    } else {
        EXPECT_EQ(results, nullptr);
        EXPECT_EQ(errors, nullptr);
        // After a failure the owners must let go without freeing: had the callee not cleared the
        // pointers, they would try to free address 1.
        r.release();
        e.release();
    }
    return b;
}

// The errors of a handle batch; empty when the call failed.
template <class Call>
std::pair<HRESULT, std::vector<HRESULT>> errorsOf(DWORD n, Call&& call)
{
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    const HRESULT hr = call(&errors);
    if (FAILED(hr)) {
        EXPECT_EQ(errors, nullptr);
        return {hr, {}};
    }
    // Ownership is taken only after the failure return, so the junk value is never freed. The
    // vector is built before `owned` goes out of scope.
    TaskMem<HRESULT> owned(errors);
    return {hr, std::vector<HRESULT>(errors, errors + n)};
}

// Lists the group's items one record at a time. A group without items answers S_FALSE to
// CreateEnumerator, which gives an empty vector. The strings in the records belong to the caller,
// who passes them to freeAttributes().
std::vector<OPCITEMATTRIBUTES> attributes(IOPCItemMgt* items)
{
    ComPtr<IEnumOPCItemAttributes> e;
    std::vector<OPCITEMATTRIBUTES> all;
    if (items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(e.put())) != S_OK)
        return all;
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    while (e->Next(1, &records, &fetched) == S_OK && fetched == 1) {
        // A shallow copy: freeing the record array afterwards leaves its two strings alive in
        // `all`.
        all.push_back(records[0]);
        ::CoTaskMemFree(records);
    }
    return all;
}

// The string pointers in `all` dangle afterwards, so checks on them must come first.
void freeAttributes(std::vector<OPCITEMATTRIBUTES>& all)
{
    for (auto& a : all) {
        ::CoTaskMemFree(a.szItemID);
        ::CoTaskMemFree(a.szAccessPath);
    }
}

class ItemTest : public GroupTest {
protected:
    void SetUp() override
    {
        GroupTest::SetUp();
        // The value is stored as a 32-bit integer, which is why the tests expect VT_I4 as the
        // canonical type.
        number = leaf(L"number", 5, OPC_READABLE | OPC_WRITEABLE);
        group = addGroup(L"items");
        ASSERT_EQ(group.hr, S_OK);
        items = ComPtr<IOPCItemMgt>::queryFrom(group.group.raw());
        ASSERT_TRUE(items);
    }
    void TearDown() override
    {
        // Both references must go before the base runs: it waits up to 200 times 10 ms for the
        // count of live groups to reach zero, and fails the test if one is still held.
        items.reset();
        group.group.reset();
        GroupTest::TearDown();
    }
    std::wstring number;
    Added group;
    ComPtr<IOPCItemMgt> items;
};

TEST_F(ItemTest, addItemsChecksEveryEntryInOrder)
{
    const std::wstring empty, unknown = branch + L".none";
    const OPCITEMDEF nullId{};
    // One good entry, then five refusals: an empty id, an id without a leaf, a type that is not
    // accepted, a branch in place of a leaf, and a null id. A branch counts as unknown, a null id
    // as an empty one.
    Batch b = add(items.raw(), {def(number, VT_R8, 7), def(empty), def(unknown), def(number, VT_DISPATCH),
                                def(branch), nullId});
    EXPECT_EQ(b.hr, S_FALSE);
    EXPECT_EQ(b.errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDITEMID, OPC_E_UNKNOWNITEMID, OPC_E_BADTYPE,
                                              OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID}));
    EXPECT_NE(b.results[0].hServer, 0u);
    EXPECT_EQ(b.results[0].vtCanonicalDataType, VT_I4);
    EXPECT_EQ(b.results[0].dwAccessRights, DWORD{OPC_READABLE | OPC_WRITEABLE});
    EXPECT_EQ(b.results[0].pBlob, nullptr);
    // A refused entry must be zero in all its bytes, so a client finds neither a handle nor a
    // stray blob pointer in it.
    const OPCITEMRESULT zero{};
    for (std::size_t i = 1; i < b.results.size(); ++i)
        EXPECT_EQ(std::memcmp(&b.results[i], &zero, sizeof zero), 0) << i;

    // The same id twice: two items with consecutive handles.
    Batch twice = add(items.raw(), {def(number), def(number)});
    EXPECT_EQ(twice.hr, S_OK);
    EXPECT_EQ(twice.results[1].hServer, twice.results[0].hServer + 1);

    auto all = attributes(items.raw());
    // One item from the first batch and two from the second; the five refused entries added
    // nothing.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].hServer, b.results[0].hServer);
    EXPECT_EQ(all[0].hClient, 7u);
    EXPECT_EQ(all[0].vtRequestedDataType, VT_R8);
    EXPECT_EQ(all[0].vtCanonicalDataType, VT_I4);
    EXPECT_EQ(all[0].bActive, TRUE);
    // The definition left the access path null, but the enumerator answers with an empty string.
    EXPECT_STREQ(all[0].szAccessPath, L"");
    EXPECT_STREQ(all[0].szItemID, number.c_str());
    freeAttributes(all);
}

TEST_F(ItemTest, wholeCallFailuresLeaveNothing)
{
    OPCITEMDEF one = def(number);
    OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    // The out-pointers hold junk before this call, so the two checks below show that a refusal by
    // count clears them too.
    EXPECT_EQ(items->AddItems(0, &one, &results, &errors), E_INVALIDARG);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(items->AddItems(1, nullptr, &results, &errors), E_INVALIDARG);
    EXPECT_EQ(items->AddItems(1, &one, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(items->ValidateItems(1, &one, FALSE, &results, nullptr), E_INVALIDARG);
    OPCHANDLE h = 1;
    EXPECT_EQ(items->RemoveItems(0, &h, &errors), E_INVALIDARG);
    EXPECT_EQ(items->SetClientHandles(1, &h, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(items->SetDatatypes(1, &h, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(items->SetActiveState(1, nullptr, TRUE, &errors), E_INVALIDARG);
    // Even the calls that named a valid definition added no item.
    EXPECT_TRUE(attributes(items.raw()).empty());
}

TEST_F(ItemTest, validateDrawsHandlesButAddsNothing)
{
    Batch v = add(items.raw(), {def(number), def(L""), def(number)}, true);
    EXPECT_EQ(v.hr, S_FALSE);
    EXPECT_EQ(v.errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDITEMID, S_OK}));
    // The refused entry draws no handle: if entry 0 gets n, entry 2 gets n + 1.
    EXPECT_EQ(v.results[2].hServer, v.results[0].hServer + 1);
    EXPECT_EQ(v.results[0].vtCanonicalDataType, VT_I4);
    ComPtr<IUnknown> e;
    // With no items the call answers S_FALSE and a null pointer, not an empty enumerator. This
    // also proves that validation added nothing.
    EXPECT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, e.put()), S_FALSE);
    EXPECT_FALSE(e);
    EXPECT_EQ(items->CreateEnumerator(IID_IEnumString, e.put()), E_INVALIDARG);
    Batch a = add(items.raw(), {def(number)});
    // Handles given out by validation are used up: after n and n + 1 there, the item really added
    // gets n + 2.
    EXPECT_EQ(a.results[0].hServer, v.results[2].hServer + 1);
}

TEST_F(ItemTest, handleBatchesChangeTheNamedItems)
{
    Batch b = add(items.raw(), {def(number, VT_EMPTY, 1), def(number, VT_EMPTY, 2)});
    // The middle handle names no item, so every batch below must report it in its place and still
    // handle the third entry.
    OPCHANDLE h[3] = {b.results[0].hServer, 0xFFFFFFF0u, b.results[1].hServer};

    // The state passed is 2, neither TRUE nor FALSE. The items were added active and read back
    // inactive below, so only a real TRUE switches on.
    auto r = errorsOf(3, [&](HRESULT** e) { return items->SetActiveState(3, h, 2, e); });
    EXPECT_EQ(r.first, S_FALSE);
    EXPECT_EQ(r.second, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    OPCHANDLE clients[3] = {11, 12, 13};
    r = errorsOf(3, [&](HRESULT** e) { return items->SetClientHandles(3, h, clients, e); });
    EXPECT_EQ(r.second, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    VARTYPE types[3] = {VT_BSTR, VT_R4, VT_DISPATCH};
    r = errorsOf(3, [&](HRESULT** e) { return items->SetDatatypes(3, h, types, e); });
    EXPECT_EQ(r.second, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, OPC_E_BADTYPE}));

    auto all = attributes(items.raw());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].bActive, FALSE);
    EXPECT_EQ(all[1].bActive, FALSE);
    EXPECT_EQ(all[0].hClient, 11u);
    // The arrays run in parallel, and a failed entry does not shift the rest: the second item
    // takes clients[2], which is 13.
    EXPECT_EQ(all[1].hClient, 13u);
    EXPECT_EQ(all[0].vtRequestedDataType, VT_BSTR);
    // The refused VT_DISPATCH left the requested type as it was when the item was added.
    EXPECT_EQ(all[1].vtRequestedDataType, VT_EMPTY);
    freeAttributes(all);

    r = errorsOf(3, [&](HRESULT** e) { return items->RemoveItems(3, h, e); });
    EXPECT_EQ(r.first, S_FALSE);
    EXPECT_EQ(r.second, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    // A removed handle is unknown from then on, so a second removal fails for the entry.
    r = errorsOf(1, [&](HRESULT** e) { return items->RemoveItems(1, h, e); });
    EXPECT_EQ(r.second, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE}));
    EXPECT_TRUE(attributes(items.raw()).empty());
}

TEST_F(ItemTest, deadBandsAreStoredAndAnswered)
{
    auto bands = ComPtr<IOPCItemDeadbandMgt>::queryFrom(group.group.raw());
    ASSERT_TRUE(bands);
    Batch b = add(items.raw(), {def(number), def(number)});
    OPCHANDLE h[3] = {b.results[0].hServer, b.results[1].hServer, 0xFFFFFFF0u};

    // Asks for all three handles each time and frees both arrays. Only entries whose error is S_OK
    // have a value worth comparing.
    auto get = [&](std::vector<float>* values) {
        FLOAT* v = nullptr;
        auto r = errorsOf(3, [&](HRESULT** e) { return bands->GetItemDeadband(3, h, &v, e); });
        TaskMem<FLOAT> owned(v);
        if (values && v)
            values->assign(v, v + 3);
        return r;
    };
    EXPECT_EQ(get(nullptr).second,
              (std::vector<HRESULT>{OPC_E_DEADBANDNOTSET, OPC_E_DEADBANDNOTSET, OPC_E_INVALIDHANDLE}));
    // Clearing a dead band that was never set is an error of that entry, the same one that reading
    // it gives.
    auto r = errorsOf(3, [&](HRESULT** e) { return bands->ClearItemDeadband(3, h, e); });
    EXPECT_EQ(r.second, (std::vector<HRESULT>{OPC_E_DEADBANDNOTSET, OPC_E_DEADBANDNOTSET, OPC_E_INVALIDHANDLE}));

    FLOAT set[3] = {100.0f, 100.5f, 1.0f};
    r = errorsOf(3, [&](HRESULT** e) { return bands->SetItemDeadband(3, h, set, e); });
    EXPECT_EQ(r.first, S_FALSE);
    EXPECT_EQ(r.second, (std::vector<HRESULT>{S_OK, E_INVALIDARG, OPC_E_INVALIDHANDLE}));
    std::vector<float> values;
    // The refused 100.5 stored nothing, so the second item still has no dead band.
    EXPECT_EQ(get(&values).second, (std::vector<HRESULT>{S_OK, OPC_E_DEADBANDNOTSET, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(values[0], 100.0f);

    r = errorsOf(1, [&](HRESULT** e) { return bands->ClearItemDeadband(1, h, e); });
    EXPECT_EQ(r.first, S_OK);
    EXPECT_EQ(get(nullptr).second.front(), OPC_E_DEADBANDNOTSET);

    // Both ends of 0 to 100 are dead bands; just past them is none.
    FLOAT bounds[2] = {0.0f, -0.1f};
    r = errorsOf(2, [&](HRESULT** e) { return bands->SetItemDeadband(2, h, bounds, e); });
    EXPECT_EQ(r.second, (std::vector<HRESULT>{S_OK, E_INVALIDARG}));
    EXPECT_EQ(get(&values).second, (std::vector<HRESULT>{S_OK, OPC_E_DEADBANDNOTSET, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(values[0], 0.0f);
    r = errorsOf(1, [&](HRESULT** e) { return bands->ClearItemDeadband(1, h, e); });
    EXPECT_EQ(r.first, S_OK);

    HRESULT* errors = nullptr;
    FLOAT* v = nullptr;
    EXPECT_EQ(bands->SetItemDeadband(0, h, set, &errors), E_INVALIDARG);
    EXPECT_EQ(bands->GetItemDeadband(1, h, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(bands->ClearItemDeadband(1, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(v, nullptr);
}

TEST_F(ItemTest, theEnumeratorIsASnapshotThatWalksAndClones)
{
    Batch b = add(items.raw(), {def(number, VT_EMPTY, 1), def(number, VT_EMPTY, 2), def(number, VT_EMPTY, 3)});
    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(e.put())), S_OK);
    // Items added later are not in it.
    add(items.raw(), {def(number)});

    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    // S_OK because both records asked for were there; a short count gives S_FALSE, as the clone
    // shows below.
    ASSERT_EQ(e->Next(2, &records, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    std::vector<OPCITEMATTRIBUTES> got(records, records + 2);
    ::CoTaskMemFree(records);
    EXPECT_EQ(got[1].hClient, 2u);
    freeAttributes(got);

    ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    // The clone starts where the original stands, after two records. Of the five asked for it
    // finds one: a clone from the start would give three, and a live list would give two because
    // of the item added since.
    ASSERT_EQ(clone->Next(5, &records, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    got.assign(records, records + 1);
    ::CoTaskMemFree(records);
    EXPECT_EQ(got[0].hServer, b.results[2].hServer);
    freeAttributes(got);
    EXPECT_EQ(clone->Next(1, &records, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    // One record is left, so skipping two falls short, and the position stays at the end: the next
    // call finds nothing.
    EXPECT_EQ(e->Skip(2), S_FALSE);
    // The count pointer may be null when one record is asked for; with two, as below, the caller
    // could not tell how many came, and the answer is E_POINTER.
    EXPECT_EQ(e->Next(1, &records, nullptr), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(3), S_OK);
    EXPECT_EQ(e->Next(2, &records, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(e->QueryInterface(IID_IEnumString, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ItemTest, itemsKeepTheLeafTheyHaveUsed)
{
    const std::wstring used = leaf(L"used", 1), unused = leaf(L"unused", 2);
    fxl::opc::GroupItem first, second;
    first.itemId = used;
    second.itemId = unused;
    // The first read ties the item to its leaf. `second` is deliberately not read before the
    // leaves are removed.
    EXPECT_EQ(first.readValue().lVal, 1);
    Space::getInstance().removeLeaf(used);
    Space::getInstance().removeLeaf(unused);
    EXPECT_EQ(first.readValue().lVal, 1);
    // An item that has not yet found its leaf looks it up by id now and fails: reading throws,
    // while writing below reports the same state as an HRESULT.
    EXPECT_THROW(second.readValue(), fxl::opc::address_space::Tag::NotExistTag);
    Variant v;
    v = std::int32_t{3};
    EXPECT_EQ(second.writeValue(v), OPC_E_INVALIDHANDLE);

    // An item added before its leaf went still lists, with what it can say.
    Batch b = add(items.raw(), {def(number)});
    Space::getInstance().removeLeaf(number);
    auto all = attributes(items.raw());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].hServer, b.results[0].hServer);
    freeAttributes(all);
}

TEST_F(ItemTest, writesConvertToTheLeafsType)
{
    fxl::opc::GroupItem item;
    item.itemId = number;
    struct Case {
        const wchar_t* text;
        HRESULT hr;
        LONG stored;
    };
    // The cases share one item and depend on their order: "15" is converted and stored as 15, then
    // "letters" fails to convert and must leave that 15 in place.
    for (const Case& c : {Case{L"15", S_OK, 15}, Case{L"letters", DISP_E_TYPEMISMATCH, 15}}) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = ::SysAllocString(c.text);
        EXPECT_EQ(item.writeValue(v), c.hr) << testing::PrintToString(std::wstring(c.text));
        ::VariantClear(&v);
        const VARIANT& now = item.readValue();
        EXPECT_EQ(now.vt, VT_I4);
        EXPECT_EQ(now.lVal, c.stored);
    }
}

} // namespace
