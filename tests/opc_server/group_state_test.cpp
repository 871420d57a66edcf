/*
 * Drives groups through their COM interfaces and checks both the return code of each change and
 * what the group reports afterwards. The tests add groups through the fixture's server, change
 * them through the group pointer and read them back with stateOf or the matching getter. Names are
 * shared with the server, so renaming and cloning are also checked through its lookup by name. The
 * last test drops the server pointers first and keeps only the group.
 */
#include "group_fixture.h"

#include "fxl/opc/names/unique_name.h"
#include "tests/support/group_state.h"

#include <olectl.h>

namespace {

using fxl::ComPtr;

using State = fxtest::GroupState;

State stateOf(IOPCGroupStateMgt* g)
{
    // The qualification matters: a plain stateOf would find this function again and call itself
    // without end.
    State s = fxtest::stateOf(g);
    // ASSERT_EQ returns without a value and can't be used in a function that returns a State.
    EXPECT_EQ(s.hr, S_OK);
    return s;
}

TEST_F(GroupTest, setStateChangesWhatIsGivenAndRevisesTheRate)
{
    Added a = addGroup(L"state", FALSE, 1000, 5);
    ASSERT_EQ(a.hr, S_OK);
    struct Case {
        DWORD requested;
        DWORD stored;
        HRESULT hr;
    };
    // Rates go up to the next whole 100, so 1050 becomes 1100 and 150 becomes 200, while 0 becomes
    // the smallest rate, 100. A changed rate is stored all the same and reported with
    // OPC_S_UNSUPPORTEDRATE, which is a success code. The last case leaves 200 behind, and the
    // checks after the loop count on it.
    for (const Case& c : {Case{0, 100, OPC_S_UNSUPPORTEDRATE}, Case{1000, 1000, S_OK}, Case{1050, 1100, OPC_S_UNSUPPORTEDRATE},
                          Case{150, 200, OPC_S_UNSUPPORTEDRATE}}) {
        // No case expects 7, so an output that was not written shows up.
        DWORD rate = c.requested, revised = 7;
        EXPECT_EQ(a.group->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), c.hr);
        EXPECT_EQ(revised, c.stored);
        EXPECT_EQ(stateOf(a.group.raw()).rate, c.stored);
    }

    LONG bias = 60;
    DWORD lcid = 9;
    OPCHANDLE client = 42;
    FLOAT deadband = 100.0f;
    // A null pointer means "leave this setting alone": rate, name and server handle must come
    // through this call unchanged.
    EXPECT_EQ(a.group->SetState(nullptr, nullptr, nullptr, &bias, &deadband, &lcid, &client), S_OK);
    State s = stateOf(a.group.raw());
    EXPECT_EQ(s.rate, 200u);
    EXPECT_EQ(s.bias, 60);
    // The dead band is a percentage and its upper end, 100, is still valid.
    EXPECT_EQ(s.deadband, 100.0f);
    EXPECT_EQ(s.lcid, 9u);
    EXPECT_EQ(s.client, 42u);
    EXPECT_EQ(s.name, L"state");
    EXPECT_EQ(s.handle, a.handle);

    // A dead band out of range changes nothing, not even a rate given with it.
    DWORD rate = 5000, revised = 7;
    FLOAT bad = -0.5f;
    BOOL on = TRUE;
    EXPECT_EQ(a.group->SetState(&rate, &revised, &on, nullptr, &bad, nullptr, nullptr), E_INVALIDARG);
    // The refused call clears the revised rate instead of leaving the caller's 7 in place.
    EXPECT_EQ(revised, 0u);
    s = stateOf(a.group.raw());
    EXPECT_EQ(s.rate, 200u);
    EXPECT_EQ(s.deadband, 100.0f);
    // The group was added inactive, and the TRUE passed along with the bad dead band must not have
    // switched it on.
    EXPECT_EQ(s.active, FALSE);

    // Both 1 and -1 switch the group on. The value 2 at the end of each pass switches it off, so
    // the -1 of the second pass starts from an inactive group.
    for (BOOL value : {TRUE, BOOL{-1}}) {
        EXPECT_EQ(a.group->SetState(nullptr, nullptr, &value, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(stateOf(a.group.raw()).active, TRUE) << value;
        // Not every nonzero BOOL counts as true here: 2 is accepted with S_OK but stored as FALSE.
        BOOL other = 2;
        EXPECT_EQ(a.group->SetState(nullptr, nullptr, &other, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(stateOf(a.group.raw()).active, FALSE) << value;
    }

    LPWSTR name = nullptr;
    DWORD r, l;
    BOOL act;
    LONG b;
    FLOAT d;
    OPCHANDLE h;
    // GetState refuses the call when an output is missing: first the server handle, then the name.
    EXPECT_EQ(a.group->GetState(&r, &act, &name, &b, &d, &l, &h, nullptr), E_INVALIDARG);
    EXPECT_EQ(a.group->GetState(&r, &act, nullptr, &b, &d, &l, &h, &h), E_INVALIDARG);
}

TEST_F(GroupTest, keepAliveGoesUpToWholeHundredSeconds)
{
    Added a = addGroup(L"keep");
    struct Case {
        DWORD requested;
        DWORD revised;
        HRESULT hr;
    };
    // Zero stays zero, and other times go up to a multiple of 100000 ms, so 250000 becomes 300000.
    // Rounding 0xFFFFFFFF (4294967295) up would give 4295000000, which no longer fits a DWORD, so
    // the result is the largest multiple that does, 4294900000.
    for (const Case& c : {Case{0, 0, S_OK}, Case{1, 100000, OPC_S_UNSUPPORTEDRATE}, Case{100000, 100000, S_OK},
                          Case{250000, 300000, OPC_S_UNSUPPORTEDRATE},
                          Case{0xFFFFFFFF, 4294900000u, OPC_S_UNSUPPORTEDRATE}}) {
        DWORD revised = 7, stored = 7;
        EXPECT_EQ(a.group->SetKeepAlive(c.requested, &revised), c.hr) << c.requested;
        EXPECT_EQ(revised, c.revised);
        EXPECT_EQ(a.group->GetKeepAlive(&stored), S_OK);
        // The getter answers with the revised time, not with the one asked for.
        EXPECT_EQ(stored, c.revised);
    }
    EXPECT_EQ(a.group->SetKeepAlive(100, nullptr), E_INVALIDARG);
    EXPECT_EQ(a.group->GetKeepAlive(nullptr), E_INVALIDARG);
}

TEST_F(GroupTest, setNameGoesThroughTheManager)
{
    Added a = addGroup(L"first");
    Added b = addGroup(L"second");
    // A group's own current name counts as taken too, so renaming a group to itself is refused.
    EXPECT_EQ(a.group->SetName(L"first"), OPC_E_DUPLICATENAME);
    EXPECT_EQ(a.group->SetName(L"second"), OPC_E_DUPLICATENAME);
    // An empty name is an error here, whereas CloneGroup takes it as a request for a generated
    // one.
    EXPECT_EQ(a.group->SetName(L""), E_INVALIDARG);
    EXPECT_EQ(a.group->SetName(nullptr), E_INVALIDARG);
    EXPECT_EQ(a.group->SetName(L"renamed"), S_OK);
    EXPECT_EQ(stateOf(a.group.raw()).name, L"renamed");
    ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(L"renamed", IID_IUnknown, found.put()), S_OK);
    EXPECT_EQ(server->GetGroupByName(L"first", IID_IUnknown, found.put()), E_INVALIDARG);
    // The rename has freed the old name for a new group.
    EXPECT_EQ(addGroup(L"first").hr, S_OK);
    // The server handle still works after the rename, as it does not depend on the name.
    EXPECT_EQ(server->RemoveGroup(a.handle, TRUE), S_OK);
}

TEST_F(GroupTest, cloneCopiesSettingsAndItemsUnderNewHandles)
{
    const std::wstring x = leaf(L"x"), y = leaf(L"y");
    Added a = addGroup(L"source", TRUE, 300, 9);
    DWORD keep = 0;
    a.group->SetKeepAlive(100000, &keep);
    const auto handles = addItems(a.group.raw(), {x, y});

    // stoul stops at the first character that is not a digit, which leaves the running number of
    // the name. The clone below asks for the next name, so it must carry n + 1; another uniqueName
    // call in between would break the check.
    const unsigned long n = std::stoul(fxl::opc::uniqueName());
    ComPtr<IOPCGroupStateMgt2> clone;
    ASSERT_EQ(a.group->CloneGroup(L"", IID_IOPCGroupStateMgt2, reinterpret_cast<IUnknown**>(clone.put())), S_OK);
    const State s = stateOf(clone.raw());
    EXPECT_EQ(s.name, std::to_wstring(n + 1) + L"_Name_FXL_LIB");
    // The source is active, yet its clone starts inactive.
    EXPECT_EQ(s.active, FALSE);
    EXPECT_EQ(s.rate, 300u);
    EXPECT_EQ(s.client, 9u);
    EXPECT_NE(s.handle, a.handle);
    EXPECT_EQ(clone->GetKeepAlive(&keep), S_OK);
    EXPECT_EQ(keep, 100000u);

    auto items = ComPtr<IOPCItemMgt>::queryFrom(clone.raw());
    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(e.put())), S_OK);
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    // Five records are asked for and two exist, so the enumerator answers S_FALSE together with
    // the two.
    ASSERT_EQ(e->Next(5, &records, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    // The strings of a record are allocations of their own, so they are freed before the array
    // that holds their pointers.
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].hClient, 100u + i);
        EXPECT_STREQ(records[i].szItemID, (i ? y : x).c_str());
        // Client handles are copied, but server handles are new and lie above those of the
        // source's items.
        EXPECT_GT(records[i].hServer, handles[1]);
        ::CoTaskMemFree(records[i].szItemID);
        ::CoTaskMemFree(records[i].szAccessPath);
    }
    ::CoTaskMemFree(records);

    ComPtr<IUnknown> other;
    EXPECT_EQ(a.group->CloneGroup(L"source", IID_IUnknown, other.put()), OPC_E_DUPLICATENAME);
    EXPECT_EQ(a.group->CloneGroup(L"named", IID_IOPCServer, other.put()), E_NOINTERFACE);
    EXPECT_FALSE(other);
    // The refused clone is gone again.
    EXPECT_EQ(server->GetGroupByName(L"named", IID_IUnknown, other.put()), E_INVALIDARG);
    EXPECT_EQ(a.group->CloneGroup(L"named", IID_IUnknown, nullptr), E_INVALIDARG);
}

TEST_F(GroupTest, answersExactlyItsInterfaces)
{
    Added a = addGroup(L"faces");
    // The temporary gives its reference back at the end of the statement; a.group keeps the object
    // alive, and the raw pointer is only compared.
    IUnknown* identity = ComPtr<IUnknown>::queryFrom(a.group.raw()).raw();
    for (const IID& iid : {IID_IUnknown, IID_IOPCGroupStateMgt, IID_IOPCGroupStateMgt2, IID_IOPCItemMgt,
                           IID_IOPCItemDeadbandMgt, IID_IConnectionPointContainer}) {
        ComPtr<IUnknown> part;
        ASSERT_EQ(a.group->QueryInterface(iid, part.putVoid()), S_OK);
        // COM identity: asking any interface of one object for IUnknown must give the same
        // pointer.
        EXPECT_EQ(ComPtr<IUnknown>::queryFrom(part.raw()).raw(), identity);
    }
    for (const IID& iid : {IID_IOPCServer, IID_IOPCCommon, IID_IEnumOPCItemAttributes, IID_IOPCDataCallback}) {
        // Starting from a non-null pointer shows that a refused query sets the output to null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(a.group->QueryInterface(iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(a.group->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(GroupTest, aGroupOutlivingItsServerObjectAnswersEFail)
{
    Added a = addGroup(L"orphan");
    // Both fixture pointers hold the server object, so both must go before it can end.
    common.reset();
    server.reset();
    // The group that is still held does not keep the server object alive.
    EXPECT_EQ(fxl::opc::Ferrox::liveObjects(), 0);
    // The name itself would be acceptable, so the error comes from the server being gone.
    EXPECT_EQ(a.group->SetName(L"other"), E_FAIL);
    ComPtr<IUnknown> clone;
    EXPECT_EQ(a.group->CloneGroup(L"copy", IID_IUnknown, clone.put()), E_FAIL);
    DWORD keep = 0;
    EXPECT_EQ(a.group->GetKeepAlive(&keep), E_FAIL);
}

} // namespace
