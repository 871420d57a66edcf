/*
 * Tests the group container on its own, then the group calls of IOPCServer. The manager refuses by
 * throwing, the server by HRESULT, and both parts check unique names, sorted listing and what
 * remains of a group that is removed while a client still holds it. Such a group stays alive as an
 * object but fails its calls. Expected handles and generated names are counted on from a value
 * drawn within the test, so an extra draw in between would break them.
 */
#include "group_fixture.h"

#include "fxl/opc/group/group_manager.h"
#include "fxl/opc/group/server_handle_counter.h"
#include "fxl/opc/names/unique_name.h"
#include "tests/support/group_state.h"

#include <objidl.h>

namespace {

using fxl::ComPtr;
using fxl::opc::GroupManager;
using fxl::os::win32::com::TaskMem;

class GroupManagerTest : public ComTest {
protected:
    void SetUp() override
    {
        ComTest::SetUp();
        // This fixture creates no server object, so it prepares the address space singleton
        // itself.
        Space::getInstance().finalConstruct(L".");
    }
    using Space = fxl::opc::address_space::AddressSpace;
    GroupManager manager;
};

TEST_F(GroupManagerTest, namesAreUniqueAndListedInOrdinalOrder)
{
    // An empty manager throws from both listings instead of returning an empty vector.
    EXPECT_THROW(manager.getNamesEnum(), GroupManager::NotExistGroup);
    EXPECT_THROW(manager.getGroupEnum(), GroupManager::NotExistGroup);
    for (const wchar_t* name : {L"b", L"a", L"c", L"B"})
        manager.addGroup(name);
    EXPECT_THROW(manager.addGroup(L"a"), GroupManager::IsExistGroup);
    EXPECT_EQ(manager.size(), 4u);
    // Ordinal order compares character codes, so "B" (0x42) comes before "a" (0x61). Case also
    // makes names distinct: "b" and "B" are two groups.
    EXPECT_EQ(manager.getNamesEnum(), (std::vector<std::wstring>{L"B", L"a", L"b", L"c"}));
    const auto groups = manager.getGroupEnum();
    ASSERT_EQ(groups.size(), 4u);
    // The groups come in the same order as the names, so index 1 is "a" although "b" was added
    // first.
    EXPECT_EQ(groups[1].raw(), manager.getGroup(L"a")->unknown());
}

TEST_F(GroupManagerTest, renameChecksTheNewNameFirst)
{
    ComPtr<fxl::opc::Group> g = manager.addGroup(L"old");
    manager.addGroup(L"other");
    // A group's own current name counts as taken, so renaming it to itself is refused.
    EXPECT_THROW(manager.renameGroup(L"old", L"old"), GroupManager::IsExistGroup);
    // Both names are wrong here; the error shows that the new name is checked before the source is
    // looked up.
    EXPECT_THROW(manager.renameGroup(L"missing", L"other"), GroupManager::IsExistGroup);
    EXPECT_THROW(manager.renameGroup(L"missing", L"free"), GroupManager::NotExistGroup);

    manager.renameGroup(L"old", L"new");
    EXPECT_EQ(g->name(), L"new");
    EXPECT_EQ(manager.getGroup(L"new").raw(), g.raw());
    EXPECT_THROW(manager.getGroup(L"old"), GroupManager::NotExistGroup);
    // The old name is free again after the rename. Reusing it sets up the removal below: the
    // handle must find the renamed group, not the one that now bears its former name.
    manager.addGroup(L"old");
    ComPtr<fxl::opc::Group> removed = manager.removeGroup(g->serverHandle());
    EXPECT_TRUE(g->isRemoved());
    EXPECT_EQ(manager.getNamesEnum(), (std::vector<std::wstring>{L"old", L"other"}));
}

TEST_F(GroupManagerTest, cloneChecksTheNewNameBeforeTheSource)
{
    manager.addGroup(L"source");
    manager.addGroup(L"taken");
    // As with renaming, a taken target is reported even when the source does not exist either.
    EXPECT_THROW(manager.cloneGroup(L"missing", L"taken"), GroupManager::IsExistGroup);
    EXPECT_THROW(manager.cloneGroup(L"missing", L"free"), GroupManager::NotExistGroup);
    ComPtr<fxl::opc::Group> clone = manager.cloneGroup(L"source", L"copy");
    EXPECT_EQ(clone->name(), L"copy");
    EXPECT_EQ(manager.getGroup(L"copy").raw(), clone.raw());
    // A clone is a group of its own, with a handle of its own.
    EXPECT_NE(clone->serverHandle(), manager.getGroup(L"source")->serverHandle());
}

TEST_F(GroupManagerTest, removalReportsWhetherTheGroupIsGone)
{
    const OPCHANDLE held = manager.addGroup(L"held")->serverHandle();
    ComPtr<fxl::opc::Group> client = manager.getGroup(L"held");
    manager.addGroup(L"free");
    EXPECT_THROW(manager.removeGroup(L"missing"), GroupManager::NotExistGroup);
    EXPECT_THROW(manager.removeGroup(OPCHANDLE{0}), GroupManager::NotExistGroup);

    // removeGroup() passes a reference to the caller. detach() gives up the ComPtr's claim so that
    // Release() can be called by hand and its count read: not zero here because `client` still
    // holds the group, zero below where nobody does.
    EXPECT_NE(manager.removeGroup(held).detach()->Release(), 0u);
    EXPECT_TRUE(client->isRemoved());
    EXPECT_EQ(manager.removeGroup(L"free").detach()->Release(), 0u);
    // The object still lives, but the manager no longer knows its handle.
    EXPECT_THROW(manager.removeGroup(held), GroupManager::NotExistGroup);
    EXPECT_EQ(manager.size(), 0u);
}

TEST_F(GroupManagerTest, groupsAndItemsShareOneHandleCounter)
{
    // If the first group draws n, the direct call gets n + 1, the temporary item n + 2 and the
    // second group n + 3.
    const OPCHANDLE first = manager.addGroup(L"g")->serverHandle();
    EXPECT_EQ(fxl::opc::ServerHandleCounter::next(), first + 1);
    EXPECT_EQ(fxl::opc::GroupItem().serverHandle(), first + 2);
    EXPECT_EQ(manager.addGroup(L"h")->serverHandle(), first + 3);
}

TEST_F(GroupManagerTest, theManagerLeavesItsGroupsRemovedWhenItGoes)
{
    ComPtr<fxl::opc::Group> kept;
    {
        // The inner scope destroys the manager while `kept` still holds its group, which must then
        // be marked as removed.
        GroupManager local;
        kept = local.addGroup(L"g");
    }
    EXPECT_TRUE(kept->isRemoved());
    DWORD rate = 0;
    EXPECT_EQ(kept->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
}

// --- IOPCServer ---------------------------------------------------------------------------

TEST_F(GroupTest, addGroupRevisesTheRateAndHandsOutTheGroup)
{
    struct Case {
        DWORD requested;
        DWORD revised;
        HRESULT hr;
    };
    // Rates are rounded up to a multiple of 100, with 100 as the least: 1050 becomes 1100, and 0
    // and 1 become 100. The largest DWORD, 4294967295, would round up to 4294967300, which does
    // not fit, so it becomes 4294967200. A revised rate is still a success and the group is handed
    // out.
    for (const Case& c : {Case{0, 100, OPC_S_UNSUPPORTEDRATE}, Case{100, 100, S_OK}, Case{1000, 1000, S_OK},
                          Case{1050, 1100, OPC_S_UNSUPPORTEDRATE}, Case{1, 100, OPC_S_UNSUPPORTEDRATE},
                          Case{0xFFFFFFFF, 4294967200u, OPC_S_UNSUPPORTEDRATE}}) {
        // The groups of earlier rounds are not removed from the server, so each round needs a name
        // of its own.
        const std::wstring name = L"rate" + std::to_wstring(c.requested);
        Added a = addGroup(name.c_str(), TRUE, c.requested, 77);
        EXPECT_EQ(a.hr, c.hr) << c.requested;
        EXPECT_EQ(a.revisedRate, c.revised) << c.requested;
        ASSERT_TRUE(a.group);
        EXPECT_NE(a.handle, 0u);
        const fxtest::GroupState s = fxtest::stateOf(a.group.raw());
        ASSERT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.rate, c.revised);
        EXPECT_EQ(s.active, TRUE);
        EXPECT_EQ(s.name, name);
        EXPECT_EQ(s.deadband, 0.0f);
        EXPECT_EQ(s.lcid, 0u);
        EXPECT_EQ(s.client, 77u);
        EXPECT_EQ(s.handle, a.handle);
    }
}

TEST_F(GroupTest, addGroupNamesTakesTimeBiasAndRefusesBadInput)
{
    const std::wstring before = fxl::opc::uniqueName();
    // stoul reads the leading digits and stops at the first other character. If the name drawn
    // here starts with 7, the two unnamed groups below get 8 and 9.
    const unsigned long n = std::stoul(before);
    Added first = addGroup(nullptr);
    Added second = addGroup(L"");
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(second.hr, S_OK);
    auto nameOf = [](IOPCGroupStateMgt* g) { return fxtest::stateOf(g).name; };
    EXPECT_EQ(nameOf(first.group.raw()), std::to_wstring(n + 1) + L"_Name_FXL_LIB");
    EXPECT_EQ(nameOf(second.group.raw()), std::to_wstring(n + 2) + L"_Name_FXL_LIB");

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    TaskMem<OPCSERVERSTATUS> owned(status);
    // The vendor text is a separate allocation, which freeing the status structure would not free.
    TaskMem<wchar_t> vendor(status->szVendorInfo);
    EXPECT_EQ(status->dwGroupCount, 2u);

    // A duplicate, a dead band out of range and an interface the group lacks leave nothing.
    ComPtr<IUnknown> unk;
    // Starts at 9 so that the check after the refusal shows the handle being cleared.
    OPCHANDLE h = 9;
    DWORD rate = 9;
    const std::wstring taken = nameOf(first.group.raw());
    EXPECT_EQ(server->AddGroup(taken.c_str(), TRUE, 100, 0, nullptr, nullptr, 0, &h, &rate, IID_IUnknown, unk.put()),
              OPC_E_DUPLICATENAME);
    EXPECT_EQ(h, 0u);
    for (FLOAT bad : {100.5f, -0.1f}) {
        EXPECT_EQ(server->AddGroup(L"bad", TRUE, 100, 0, nullptr, &bad, 0, &h, &rate, IID_IUnknown, unk.put()),
                  E_INVALIDARG);
    }
    EXPECT_EQ(server->AddGroup(L"bad", TRUE, 100, 0, nullptr, nullptr, 0, &h, &rate, IID_IOPCServer, unk.put()),
              E_NOINTERFACE);
    EXPECT_FALSE(unk);
    // None of the three refusals above may leave a group under this name, not even the one for the
    // missing interface.
    EXPECT_EQ(server->GetGroupByName(L"bad", IID_IUnknown, unk.put()), E_INVALIDARG);

    // The top of the dead band range is itself allowed.
    FLOAT full = 100.0f;
    LONG bias = -120;
    ComPtr<IOPCGroupStateMgt> g;
    ASSERT_EQ(server->AddGroup(L"biased", FALSE, 100, 0, &bias, &full, 1033, &h, &rate, IID_IOPCGroupStateMgt,
                               reinterpret_cast<IUnknown**>(g.put())),
              S_OK);
    fxtest::GroupState s = fxtest::stateOf(g.raw());
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.bias, -120);
    EXPECT_EQ(s.deadband, 100.0f);
    EXPECT_EQ(s.lcid, 1033u);
    EXPECT_EQ(s.active, FALSE);

    // Without a bias the group takes the zone's.
    TIME_ZONE_INFORMATION zone{};
    ::GetTimeZoneInformation(&zone);
    ASSERT_EQ(nameOf(first.group.raw()).empty(), false);
    s = fxtest::stateOf(first.group.raw());
    ASSERT_EQ(s.hr, S_OK);
    // The plain zone bias in minutes is expected, without the daylight saving part that Windows
    // keeps in a separate field.
    EXPECT_EQ(s.bias, zone.Bias);
}

TEST_F(GroupTest, groupsByNameRemovalAndEnumeration)
{
    // Added in reverse order, so that the listings below show sorting and not the order of
    // creation.
    Added b = addGroup(L"b");
    Added a = addGroup(L"a");
    ComPtr<IOPCItemMgt> byName;
    ASSERT_EQ(server->GetGroupByName(L"a", IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(byName.put())), S_OK);
    // COM promises one fixed pointer per object only for IUnknown, so identity is compared through
    // it and not through the two different interfaces.
    EXPECT_EQ(ComPtr<IUnknown>::queryFrom(byName.raw()).raw(), ComPtr<IUnknown>::queryFrom(a.group.raw()).raw());
    ComPtr<IUnknown> none;
    EXPECT_EQ(server->GetGroupByName(L"a", IID_IOPCServer, none.put()), E_NOINTERFACE);
    EXPECT_FALSE(none);

    ComPtr<IUnknown> e;
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, e.put()), S_OK);
    auto strings = ComPtr<IEnumString>::queryFrom(e.raw());
    LPOLESTR names[3]{};
    ULONG fetched = 0;
    // Asking for three when there are two gives S_FALSE together with the two names, which the
    // caller must free.
    EXPECT_EQ(strings->Next(3, names, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_STREQ(names[0], L"a");
    EXPECT_STREQ(names[1], L"b");
    ::CoTaskMemFree(names[0]);
    ::CoTaskMemFree(names[1]);

    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PRIVATE, IID_IEnumUnknown, e.put()), S_OK);
    auto unknowns = ComPtr<IEnumUnknown>::queryFrom(e.raw());
    // Next() adds a reference for each pointer it returns; they are released below, since a
    // leftover one would keep the groups alive past the fixture's check.
    IUnknown* listed[3]{};
    EXPECT_EQ(unknowns->Next(3, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(listed[0], ComPtr<IUnknown>::queryFrom(a.group.raw()).raw());
    EXPECT_EQ(unknowns->Next(1, listed + 2, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(unknowns->Skip(5), S_FALSE);
    for (ULONG i = 0; i < 2; ++i)
        listed[i]->Release();

    for (OPCENUMSCOPE scope : {OPC_ENUM_PUBLIC, OPC_ENUM_PUBLIC_CONNECTIONS}) {
        // Unlike a string listing without groups at the end of this test, this S_FALSE still comes
        // with an enumerator, one that has nothing in it.
        ASSERT_EQ(server->CreateGroupEnumerator(scope, IID_IEnumUnknown, e.put()), S_FALSE);
        unknowns = ComPtr<IEnumUnknown>::queryFrom(e.raw());
        EXPECT_EQ(unknowns->Next(1, listed, &fetched), S_FALSE);
    }

    // The client still holds both groups.
    EXPECT_EQ(server->RemoveGroup(a.handle, FALSE), OPC_S_INUSE);
    // OPC_S_INUSE is a success: the group has left the server although the client holds it, so its
    // handle is unknown the second time.
    EXPECT_EQ(server->RemoveGroup(a.handle, FALSE), E_FAIL);
    // The client holds this group too, but a forced removal answers plain S_OK.
    EXPECT_EQ(server->RemoveGroup(b.handle, TRUE), S_OK);
    ComPtr<IOPCItemMgt> items = ComPtr<IOPCItemMgt>::queryFrom(a.group.raw());
    DWORD rate = 0;
    LPWSTR name = nullptr;
    // The arguments here and in the calls below are usable, so E_FAIL comes from the removal and
    // not from a check of the input.
    EXPECT_EQ(a.group->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(a.group->SetName(L"x"), E_FAIL);
    DWORD r, lcid;
    BOOL active;
    LONG bias;
    FLOAT deadband;
    OPCHANDLE client, handle;
    EXPECT_EQ(a.group->GetState(&r, &active, &name, &bias, &deadband, &lcid, &client, &handle), E_FAIL);
    HRESULT* errors = nullptr;
    OPCHANDLE h = 1;
    EXPECT_EQ(items->RemoveItems(1, &h, &errors), E_FAIL);
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, e.put()), S_FALSE);

    // A group that nobody holds any more is gone at once.
    Added c = addGroup(L"c");
    c.group.reset();
    EXPECT_EQ(server->RemoveGroup(c.handle, FALSE), S_OK);
}

} // namespace
