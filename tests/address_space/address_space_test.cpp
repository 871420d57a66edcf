/*
 * Builds tag trees through the public calls and checks lookups, browse lists, counts, removal and
 * errors. Most tests start from a fixture whose space is already constructed with "." as
 * delimiter, add branches from the top down and then leaves, and compare what comes back. The
 * lifecycle, delimiter and concurrency tests make a space of their own, because they need another
 * starting state or delimiter, or share it between threads. Failure tests look at the tree
 * afterwards as well as at the exception, and pointers taken before a removal show what outlives
 * it.
 */
#include "fxl/opc/address_space/address_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::Tag;
using fxl::opc::address_space::TagBrowseInfo;
using fxl::opc::address_space::TagPtr;

// gtest makes a new fixture object for each test, so each one starts from a tree that holds
// nothing but its root.
class Tree : public ::testing::Test {
protected:
    // Adds and getBranch raise NotFinalConstruct until this has run, so it has to come before the
    // test body.
    void SetUp() override { space.finalConstruct(L"."); }

    // getAllLeafIDs has to replace what the vector held. The planted entry would otherwise turn up
    // in each comparison made through this helper.
    std::vector<std::wstring> allLeaves(std::uint32_t filter = 0) const
    {
        std::vector<std::wstring> ids{L"stale entry"};
        space.getAllLeafIDs(ids, filter);
        return ids;
    }

    AddressSpace space;
};

// Before construction getBranch raises, while isExistBranch answers false without raising, so the
// two need different checks.
TEST(AddressSpaceLifecycle, beforeFinalConstructEditsRaiseAndTheRootIsMissing)
{
    AddressSpace space;
    EXPECT_FALSE(space.isFinalConstructed());
    EXPECT_THROW(space.addBranch(L"A"), AddressSpace::NotFinalConstruct);
    EXPECT_THROW(space.addLeaf(L"A"), AddressSpace::NotFinalConstruct);
    EXPECT_THROW(space.getBranch(L""), AddressSpace::NotFinalConstruct);
    EXPECT_FALSE(space.isExistBranch(L""));

    space.finalConstruct(L"");
    EXPECT_TRUE(space.isFinalConstructed());
    EXPECT_EQ(space.getDelimiter(), L".");
    const TagPtr root = space.getBranch(L"");
    EXPECT_TRUE(root->isBranch());
    EXPECT_EQ(root->getID(), L"");
    EXPECT_EQ(root->getParent(), nullptr);

    space.addBranch(L"A");
    space.finalConstruct(L"/"); // a second call keeps the tree
    // The "/" of the second call is ignored. A new delimiter on a filled tree would split the ids
    // already stored in it differently.
    EXPECT_EQ(space.getDelimiter(), L".");
    // Compares pointers: the root must be the same object, since callers may still hold it.
    EXPECT_EQ(space.getRoot(), root);
    EXPECT_TRUE(space.isExistBranch(L"A"));
}

TEST(AddressSpaceLifecycle, theProcessWideInstanceIsOne)
{
    // Compares addresses, not contents. The other tests work on spaces of their own and so leave
    // this shared one as it is.
    EXPECT_EQ(&AddressSpace::getInstance(), &AddressSpace::getInstance());
}

TEST_F(Tree, aLeafUnderABranchIsFoundByItsFullIdAndKnowsItsShortId)
{
    space.addBranch(L"Node1");
    const TagPtr leaf = space.addLeaf(L"Node1.Temp");
    EXPECT_EQ(leaf->getID(), L"Node1.Temp");
    EXPECT_EQ(leaf->getShortID(), L"Temp");
    EXPECT_FALSE(leaf->isBranch());
    EXPECT_EQ(space.getLeaf(L"Node1.Temp"), leaf);
    EXPECT_EQ(space.getTag(L"Node1.Temp"), leaf);
    EXPECT_EQ(leaf->getParent(), space.getBranch(L"Node1"));

    const TagPtr root = space.getRoot();
    // childCount covers direct children only: Node1 counts, the leaf one level further down does
    // not.
    EXPECT_EQ(root->childCount(), 1u);
    EXPECT_TRUE(root->isExist(L"Node1"));
    EXPECT_FALSE(root->isExist(L"Temp"));
    EXPECT_EQ(root->getBranch(L"Node1")->getLeaf(L"Node1.Temp"), leaf);

    // Defaults of a new tag.
    EXPECT_EQ(leaf->getCanonicalDataType(), VT_EMPTY);
    // 192 is 0xC0, the OPC quality "good": a tag starts out good before anything has been stored
    // in it.
    EXPECT_EQ(leaf->getQuality(), 192);
    // Bit 1 means readable and bit 2 writable, so a new tag is read-only until setAccessRights is
    // called.
    EXPECT_EQ(leaf->getAccessRights(), 1u);
    EXPECT_EQ(leaf->getScanRate(), 0u);
    EXPECT_EQ(leaf->getStaleTimeout(), 0u);
    EXPECT_EQ(leaf->getDelimiter(), L".");
}

// Missing ancestors are not created on the way: A.B.C is refused although A exists, and goes in
// once A.B is there.
TEST_F(Tree, deepIdsNeedEveryAncestorAndSplitOnlyTheLastSegment)
{
    space.addBranch(L"A");
    EXPECT_THROW(space.addBranch(L"A.B.C"), Tag::NotExistTag);
    space.addBranch(L"A.B");
    space.addBranch(L"A.B.C");
    // The split is at the last delimiter: parent A.B.C, short id "x y+z". Blanks and plus signs
    // are ordinary characters.
    const TagPtr leaf = space.addLeaf(L"A.B.C.x y+z");
    EXPECT_EQ(leaf->getShortID(), L"x y+z");
    EXPECT_EQ(leaf->getParent()->getID(), L"A.B.C");
    EXPECT_EQ(space.getBranch(L"A.B.C")->getShortID(), L"C");
    // The four steps up from the leaf are A.B.C, A.B, A and the root.
    EXPECT_EQ(leaf->getParent()->getParent()->getParent()->getParent(), space.getRoot());
}

// A parameter type of its own lets gtest find the PrintTo below by argument-dependent lookup and
// use it when it prints the parameter.
struct InvalidId {
    const wchar_t* id;
};

// Cutting each wchar_t down to a char keeps the text readable only for ASCII, which holds for the
// ids listed below. The id must end in a null character.
void PrintTo(const InvalidId& p, std::ostream* os)
{
    *os << '"';
    for (const wchar_t* c = p.id; *c; ++c)
        *os << static_cast<char>(*c);
    *os << '"';
}

// Tree already derives from Test, so only the parameter interface is added. TestWithParam would
// bring in a second Test base.
class InvalidIds : public Tree, public ::testing::WithParamInterface<InvalidId> {};

// A and A.B exist so that ids such as "A..B" or "A.B." are refused for their form. With the
// ancestors missing, NotExistTag could be raised for another reason and hide the difference.
TEST_P(InvalidIds, areRefusedByBothAddsAndChangeNothing)
{
    space.addBranch(L"A");
    space.addBranch(L"A.B");
    const std::wstring id = GetParam().id;
    EXPECT_THROW(space.addBranch(id), AddressSpace::InvalidBranchName);
    EXPECT_THROW(space.addLeaf(id), AddressSpace::InvalidLeafName);
    EXPECT_EQ(space.branchCount(), 2u);
    EXPECT_EQ(space.leafCount(), 0u);
    // The one child of A is A.B from the setup above.
    EXPECT_EQ(space.getBranch(L"A")->childCount(), 1u);
    EXPECT_EQ(space.getBranch(L"A.B")->childCount(), 0u);
}

// Each id has an empty segment at the start, at the end or in the middle: "A.B..C" falls apart
// into A, B, nothing and C.
INSTANTIATE_TEST_SUITE_P(Ids, InvalidIds,
                         ::testing::Values(InvalidId{L""}, InvalidId{L".A"}, InvalidId{L"A."}, InvalidId{L"A..B"},
                                           InvalidId{L"."}, InvalidId{L".."}, InvalidId{L"A.B..C"},
                                           InvalidId{L".A.B"}, InvalidId{L"A.B."}));

TEST_F(Tree, idsWithOtherCharactersAreKeptAsGiven)
{
    // Only the delimiter has a meaning in an id. Blanks are not trimmed, and slashes and wildcards
    // are not interpreted: " A . t " gives the short id " t " with both blanks.
    for (const wchar_t* id : {L" A ", L"a-b_c/d\\e", L"\u00c4\u4e2d", L"*?#[]"}) {
        space.addBranch(id);
        EXPECT_TRUE(space.isExistBranch(id)) << id;
        const std::wstring leafId = std::wstring(id) + L". t ";
        EXPECT_EQ(space.addLeaf(leafId)->getShortID(), L" t ");
    }
}

TEST_F(Tree, aMissingParentRaisesNotExistTagNamingTheAddAndAddsNothing)
{
    try {
        space.addLeaf(L"Node2.Temp");
        // Without this the test would pass when nothing is raised, because the checks sit in the
        // handler.
        FAIL();
    } catch (const Tag::NotExistTag& e) {
        EXPECT_EQ(e.functionName(), L"fxl::opc::address_space::AddressSpace::addLeaf");
        EXPECT_EQ(e.description(), L"Unknown description");
        // Only tested for being set, so that edits to the raising source do not break the test.
        EXPECT_NE(e.line(), 0u);
    }
    EXPECT_THROW(space.addBranch(L"Node2.Sub"), Tag::NotExistTag);
    EXPECT_EQ(space.leafCount(), 0u);
    EXPECT_EQ(space.branchCount(), 0u);
    EXPECT_EQ(space.getRoot()->childCount(), 0u);
}

// Every failure names the function that raised it: the address space's own operation, or the
// step it delegates to (finding the parent branch, adding the child).
TEST_F(Tree, exceptionsNameTheRaisingFunction)
{
    // These three tags supply the ids for the duplicate cases. All cases share the one space, so a
    // case that added something would show in the counts at the end.
    space.addBranch(L"Node1");
    space.addLeaf(L"Node1.Temp");
    space.addLeaf(L"Top");
    const std::wstring ns = L"fxl::opc::address_space::";
    // Holds a label for failure messages, the call that must raise, and the raising function
    // without its namespace, which is put in front when comparing.
    struct Case {
        const char* what;
        std::function<void(AddressSpace&)> call;
        std::wstring function;
    };
    // Similar failures do not always name the same function. A missing parent is reported by
    // getBranch for addBranch but by addLeaf itself for a leaf, and a duplicate leaf by
    // Tag::addTag inside a branch but by addLeaf at the root. An unknown id in getTag is reported
    // by getBranch.
    const Case cases[] = {
        {"addBranch, no parent", [](AddressSpace& s) { s.addBranch(L"Node2.Sub"); }, L"AddressSpace::getBranch"},
        {"addBranch, duplicate", [](AddressSpace& s) { s.addBranch(L"Node1"); }, L"Tag::addTag"},
        {"addBranch, empty id", [](AddressSpace& s) { s.addBranch(L""); }, L"AddressSpace::addBranch"},
        {"addLeaf, no parent", [](AddressSpace& s) { s.addLeaf(L"Node2.Temp"); }, L"AddressSpace::addLeaf"},
        {"addLeaf, duplicate in a branch", [](AddressSpace& s) { s.addLeaf(L"Node1.Temp"); }, L"Tag::addTag"},
        {"addLeaf, duplicate at the root", [](AddressSpace& s) { s.addLeaf(L"Top"); }, L"AddressSpace::addLeaf"},
        {"addLeaf, doubled delimiter", [](AddressSpace& s) { s.addLeaf(L"A..B"); }, L"AddressSpace::addLeaf"},
        {"getLeaf, empty id", [](AddressSpace& s) { s.getLeaf(L""); }, L"AddressSpace::getLeaf"},
        {"getLeaf, unknown", [](AddressSpace& s) { s.getLeaf(L"X"); }, L"AddressSpace::getLeaf"},
        {"getBranch, unknown", [](AddressSpace& s) { s.getBranch(L"X"); }, L"AddressSpace::getBranch"},
        {"getTag, unknown", [](AddressSpace& s) { s.getTag(L"X"); }, L"AddressSpace::getBranch"},
        {"removeBranch, unknown", [](AddressSpace& s) { s.removeBranch(L"X"); }, L"AddressSpace::getBranch"},
    };
    for (const Case& c : cases) {
        try {
            c.call(space);
            // Unlike FAIL, this does not end the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": nothing raised";
        } catch (const fxl::Exception& e) {
            // The handler takes the common base class, so this checks the name only; the exact
            // exception types are checked in other tests.
            EXPECT_EQ(e.functionName(), ns + c.function) << c.what;
        }
    }
    EXPECT_EQ(space.leafCount(), 2u);
    EXPECT_EQ(space.branchCount(), 1u);
}

// Leaves and branches under one parent share a single set of ids, so either kind blocks the other.
TEST_F(Tree, anIdTakenByALeafOrBranchUnderTheSameParentRaisesIsExistTag)
{
    space.addBranch(L"Node1");
    const TagPtr leaf = space.addLeaf(L"Node1.Temp");
    EXPECT_THROW(space.addLeaf(L"Node1.Temp"), Tag::IsExistTag);
    EXPECT_THROW(space.addBranch(L"Node1.Temp"), Tag::IsExistTag);
    EXPECT_THROW(space.addBranch(L"Node1"), Tag::IsExistTag);
    EXPECT_THROW(space.addLeaf(L"Node1"), Tag::IsExistTag);
    space.addLeaf(L"Top");
    EXPECT_THROW(space.addBranch(L"Top"), Tag::IsExistTag);
    // The first leaf must still be the one found: a refused add may not replace it.
    EXPECT_EQ(space.getLeaf(L"Node1.Temp"), leaf);
    // A refused addBranch may not leave an entry behind among the branches either.
    EXPECT_FALSE(space.isExistBranch(L"Node1.Temp"));
    EXPECT_FALSE(space.isExistBranch(L"Top"));
    EXPECT_EQ(space.leafCount(), 2u);
    EXPECT_EQ(space.branchCount(), 1u);
}

TEST_F(Tree, idsAreCaseSensitive)
{
    space.addBranch(L"node1");
    space.addBranch(L"Node1");
    EXPECT_NE(space.getBranch(L"node1"), space.getBranch(L"Node1"));
    EXPECT_THROW(space.getBranch(L"NODE1"), Tag::NotExistTag);
}

TEST_F(Tree, theEmptyIdNamesTheRootButNoLeaf)
{
    EXPECT_EQ(space.getBranch(L""), space.getRoot());
    EXPECT_EQ(space.getTag(L""), space.getRoot());
    EXPECT_THROW(space.getLeaf(L""), AddressSpace::InvalidLeafName);
    EXPECT_TRUE(space.isExistBranch(L""));
    EXPECT_FALSE(space.isExistLeaf(L""));
    EXPECT_TRUE(space.isExistTag(L""));
    EXPECT_THROW(space.removeBranch(L""), AddressSpace::InvalidBranchName);
    EXPECT_TRUE(space.isFinalConstructed());
}

// The space reports an id of the wrong kind as NotExistTag, whereas a tag asked for one of its own
// children tells the kinds apart with IsNotBranch and IsNotLeaf.
TEST_F(Tree, lookupsTellLeavesFromBranches)
{
    space.addBranch(L"N");
    space.addLeaf(L"N.L");
    EXPECT_THROW(space.getLeaf(L"N"), Tag::NotExistTag);
    EXPECT_THROW(space.getBranch(L"N.L"), Tag::NotExistTag);
    EXPECT_THROW(space.getTag(L"N.X"), Tag::NotExistTag);
    EXPECT_TRUE(space.getTag(L"N")->isBranch());
    EXPECT_FALSE(space.getTag(L"N.L")->isBranch());
    EXPECT_TRUE(space.isExistTag(L"N"));
    EXPECT_TRUE(space.isExistTag(L"N.L"));
    EXPECT_FALSE(space.isExistTag(L"N.X"));
    // findLeaf answers with null where getLeaf raises, which suits callers for whom a missing leaf
    // is normal.
    EXPECT_EQ(space.findLeaf(L"N"), nullptr);

    const TagPtr n = space.getBranch(L"N");
    EXPECT_THROW(n->getBranch(L"N.L"), Tag::IsNotBranch);
    EXPECT_THROW(space.getRoot()->getLeaf(L"N"), Tag::IsNotLeaf);
    EXPECT_THROW(n->getTag(L"L"), Tag::NotExistTag); // children are keyed by full id
}

// Ids are compared character by character, not as numbers or words: B10 comes before B2 because
// '1' is below '2', and Z comes before a because capitals have the lower codes.
TEST_F(Tree, childrenAndTheLeafIndexComeOutInCodeUnitOrder)
{
    space.addBranch(L"N");
    // Inserted out of order; U+00E9 and U+FF21 sort above every ASCII letter.
    for (const wchar_t* id : {L"N.a", L"N.\uff21", L"N.B2", L"N.Z", L"N.B10", L"N.\u00e9", L"N.B"})
        space.addLeaf(id);
    // Added after the leaves and in reverse order, so that the branch list has to be sorted and
    // the leaf list has to leave them out.
    space.addBranch(L"N.Sub");
    space.addBranch(L"N.Alpha");
    space.addLeaf(L"M");

    std::vector<std::wstring> leaves;
    space.getBranch(L"N")->browseLeaves(leaves);
    EXPECT_EQ(leaves, (std::vector<std::wstring>{L"B", L"B10", L"B2", L"Z", L"a", L"\u00e9", L"\uff21"}));

    // Browsing appends, unlike getAllLeafIDs. Only the added part is in order: sorted as a whole,
    // "kept" would come after "Sub".
    std::vector<std::wstring> branches{L"kept"};
    space.getBranch(L"N")->browseBranches(branches);
    EXPECT_EQ(branches, (std::vector<std::wstring>{L"kept", L"Alpha", L"Sub"}));

    // The index is ordered by full id across the whole tree, so the root's own leaf M comes before
    // those under N.
    EXPECT_EQ(allLeaves(), (std::vector<std::wstring>{L"M", L"N.B", L"N.B10", L"N.B2", L"N.Z", L"N.a", L"N.\u00e9",
                                                      L"N.\uff21"}));
}

// A leaf passes when its rights contain all bits of the filter. For filter 3, rights 1 and 2 each
// lack a bit and only 3 passes; filter 0 asks for nothing and takes all three leaves.
TEST_F(Tree, accessFiltersTakeLeavesWithEveryRequestedBit)
{
    space.addBranch(L"N");
    const TagPtr readOnly = space.addLeaf(L"N.r");
    const TagPtr readWrite = space.addLeaf(L"N.rw");
    const TagPtr writeOnly = space.addLeaf(L"N.w");
    readWrite->setAccessRights(3);
    writeOnly->setAccessRights(2);
    // A branch has to stay out of the leaf lists whatever the filter.
    space.addBranch(L"N.branch");

    struct Case {
        std::uint32_t filter;
        std::vector<std::wstring> shortIds;
    };
    for (const Case& c : {Case{0, {L"r", L"rw", L"w"}}, Case{1, {L"r", L"rw"}}, Case{2, {L"rw", L"w"}},
                          Case{3, {L"rw"}}}) {
        // A new vector for each case, because browseLeaves would append to the names of the case
        // before.
        std::vector<std::wstring> names;
        space.getBranch(L"N")->browseLeaves(names, c.filter);
        EXPECT_EQ(names, c.shortIds) << c.filter;
        std::vector<std::wstring> full;
        for (const auto& s : c.shortIds)
            full.push_back(L"N." + s);
        EXPECT_EQ(allLeaves(c.filter), full) << c.filter;
    }
}

TEST_F(Tree, browseRecordsCarryNamesKindAndTheTag)
{
    space.addBranch(L"N");
    space.addBranch(L"N.S");
    const TagPtr leaf = space.addLeaf(L"N.L");
    // With no rights at all the leaf must still be listed, since the default filter asks for no
    // bits.
    leaf->setAccessRights(0);
    std::vector<TagBrowseInfo> records;
    space.getBranch(L"N")->browseLeaves(records);
    space.getBranch(L"N")->browseBranches(records);
    // Fatal, because the lines below index both records. The leaf comes first only because its
    // browse call ran first.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].shortId, L"L");
    EXPECT_EQ(records[0].id, L"N.L");
    EXPECT_TRUE(records[0].isItem);
    EXPECT_EQ(records[0].tag, leaf);
    EXPECT_EQ(records[1].shortId, L"S");
    EXPECT_EQ(records[1].id, L"N.S");
    EXPECT_FALSE(records[1].isItem);
    EXPECT_EQ(records[1].tag, space.getBranch(L"N.S"));
}

TEST_F(Tree, removeLeafUnlinksItFromParentAndIndex)
{
    space.addBranch(L"N");
    // Holding the old tag also keeps its address in use, so the new tag at the end cannot happen
    // to get the same one.
    const TagPtr leaf = space.addLeaf(L"N.L");
    space.removeLeaf(L"N.L");
    // Removing a missing leaf does nothing, whereas removeBranch raises for an unknown id.
    space.removeLeaf(L"N.L");     // nothing left to do
    space.removeLeaf(L"unknown"); // nothing either
    EXPECT_FALSE(space.isExistLeaf(L"N.L"));
    EXPECT_FALSE(space.getBranch(L"N")->isExist(L"N.L"));
    // The link is cut on the parent's side only: the removed leaf still knows its parent.
    EXPECT_EQ(leaf->getParent(), space.getBranch(L"N"));
    // The id is free again and names a new tag.
    EXPECT_NE(space.addLeaf(L"N.L"), leaf);
}

TEST_F(Tree, removeBranchUnlinksEverythingBelowWhileAHeldLeafStaysReadable)
{
    space.addBranch(L"Node1");
    space.addBranch(L"Node1.Sub");
    space.addBranch(L"Node1.Sub.Deep");
    const TagPtr held = space.addLeaf(L"Node1.Sub.Deep.T");
    space.addLeaf(L"Node1.A");
    space.addLeaf(L"Node1.Sub.B");
    // Node10 begins with the text "Node1" but does not lie below it. Removal by bare text prefix
    // would take it along.
    space.addBranch(L"Node10");
    space.addLeaf(L"Node10.Keep");

    // A VT_I4 VARIANT owns no memory, so neither this one nor the one read back needs
    // VariantClear.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 42;
    ASSERT_EQ(held->setValue(v), S_OK);

    EXPECT_TRUE(space.removeBranch(L"Node1"));
    for (const wchar_t* id : {L"Node1", L"Node1.Sub", L"Node1.Sub.Deep"})
        EXPECT_FALSE(space.isExistBranch(id)) << id;
    for (const wchar_t* id : {L"Node1.A", L"Node1.Sub.B", L"Node1.Sub.Deep.T"})
        EXPECT_FALSE(space.isExistLeaf(id)) << id;
    EXPECT_EQ(allLeaves(), std::vector<std::wstring>{L"Node10.Keep"});
    EXPECT_EQ(space.branchCount(), 1u);
    EXPECT_FALSE(space.getRoot()->isExist(L"Node1"));
    EXPECT_THROW(space.removeBranch(L"Node1"), Tag::NotExistTag);

    // The held leaf keeps its value and its way up to the root.
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(held->getValue(&out), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 42);
    EXPECT_EQ(held->getQuality(), 192);
    TagPtr up = held->getParent();
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->getID(), L"Node1.Sub.Deep");
    // Deep no longer lists the held leaf, although the leaf still points up to it.
    EXPECT_EQ(up->childCount(), 0u);
    // Two steps up from Node1.Sub.Deep: first Node1.Sub, then Node1.
    up = up->getParent()->getParent();
    EXPECT_EQ(up->getID(), L"Node1");
    EXPECT_EQ(up->getParent(), space.getRoot());
}

// Weak pointers watch the tags without keeping them alive, so `held` is the only strong reference
// in the test.
TEST_F(Tree, removedTagsAreFreedWhenTheLastReferenceGoes)
{
    space.addBranch(L"B");
    space.addBranch(L"B.C");
    std::weak_ptr<Tag> branch = space.getBranch(L"B");
    std::weak_ptr<Tag> sub = space.getBranch(L"B.C");
    std::weak_ptr<Tag> other = space.addLeaf(L"B.Other");
    TagPtr held = space.addLeaf(L"B.C.L");
    std::weak_ptr<Tag> leaf = held;
    std::weak_ptr<Tag> single = space.addLeaf(L"Single");

    space.removeLeaf(L"Single");
    EXPECT_TRUE(single.expired());

    // A leaf keeps its ancestors alive. A removed ancestor that still owned the leaf would close a
    // circle of references, and the tags would not be freed even after `held` goes.
    space.removeBranch(L"B");
    EXPECT_TRUE(other.expired());
    EXPECT_FALSE(branch.expired()); // the held leaf keeps its ancestors
    EXPECT_FALSE(sub.expired());
    // Lets go of the leaf, which releases B.C, which in turn releases B.
    held.reset();
    EXPECT_TRUE(leaf.expired());
    EXPECT_TRUE(sub.expired());
    EXPECT_TRUE(branch.expired());
}

// Tries a duplicate, a missing parent and a malformed id in turn; after all three, the leaf list
// and N's child count must be as before.
TEST_F(Tree, aFailedAddLeavesEverythingAsItWas)
{
    space.addBranch(L"N");
    space.addLeaf(L"N.L");
    const auto before = allLeaves();
    EXPECT_THROW(space.addLeaf(L"N.L"), Tag::IsExistTag);
    EXPECT_THROW(space.addLeaf(L"M.L"), Tag::NotExistTag);
    EXPECT_THROW(space.addLeaf(L"N..L"), AddressSpace::InvalidLeafName);
    EXPECT_EQ(allLeaves(), before);
    EXPECT_EQ(space.getBranch(L"N")->childCount(), 1u);
}

// Works on tags without an address space. They take full ids as well, so the child of X is added
// as X.Y.
TEST_F(Tree, theTagInterfaceChecksDuplicatesAndKinds)
{
    const TagPtr root = Tag::create(true, L"");
    EXPECT_EQ(root->getDelimiter(), L".");
    const TagPtr b = root->addBranch(L"X");
    const TagPtr l = b->addLeaf(L"X.Y");
    EXPECT_EQ(l->getParent(), b);
    // Asks for a branch where a leaf has the id: the duplicate check does not look at the kind.
    EXPECT_THROW(b->addTag(L"X.Y", true), Tag::IsExistTag);
    EXPECT_EQ(root->getBranch(L"X"), b);
    EXPECT_EQ(b->getLeaf(L"X.Y"), l);
    EXPECT_THROW(b->getLeaf(L"X.Z"), Tag::NotExistTag);
    try {
        b->addLeaf(L"X.Y");
        FAIL();
    } catch (const Tag::IsExistTag& e) {
        EXPECT_EQ(e.functionName(), L"fxl::opc::address_space::Tag::addTag");
        // The text lists the raising function first and then the caller the exception passed
        // through, while functionName stays with the raising one.
        EXPECT_NE(std::string(e.what()).find("Tag::addTag <= fxl::opc::address_space::Tag::addLeaf"),
                  std::string::npos);
    }
}

// With "::" as delimiter a dot is an ordinary character, so "A::b.c" has the short id b.c.
TEST(AddressSpaceDelimiter, aLongerDelimiterSplitsIdsTheSameWay)
{
    AddressSpace space;
    space.finalConstruct(L"::");
    space.addBranch(L"A");
    EXPECT_EQ(space.addLeaf(L"A::b.c")->getShortID(), L"b.c");
    // Four colons are two delimiters in a row with an empty segment between them.
    EXPECT_THROW(space.addLeaf(L"A::::b"), AddressSpace::InvalidLeafName);
    EXPECT_THROW(space.addLeaf(L"::b"), AddressSpace::InvalidLeafName);
    EXPECT_THROW(space.addLeaf(L"A::"), AddressSpace::InvalidLeafName);
    // A single colon is not the delimiter, so the id has one segment and the leaf belongs to the
    // root.
    EXPECT_EQ(space.addLeaf(L"A:b")->getParent(), space.getRoot());
}

// Configuration edits on one thread while client threads look up and browse the same tree.
TEST(AddressSpaceConcurrency, lookupsAndBrowsingRunSafelyWhileTheStructureChanges)
{
    AddressSpace space;
    space.finalConstruct(L".");
    // Fixed stays for the whole run while Moving comes and goes, so a reader must find one or two
    // branches at the root.
    space.addBranch(L"Fixed");
    const TagPtr fixed = space.addLeaf(L"Fixed.L");
    std::atomic<bool> stop{false};
    // Readers only count here, and the total is checked once after they have been joined.
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::vector<std::wstring> names;
            while (!stop.load()) {
                if (space.getLeaf(L"Fixed.L") != fixed)
                    ++faults;
                // The returned pointer keeps the leaf alive, so its short id can be read even if
                // the writer removes it right after the lookup.
                if (TagPtr leaf = space.findLeaf(L"Moving.L3")) {
                    if (leaf->getShortID() != L"L3")
                        ++faults;
                }
                names.clear();
                space.getRoot()->browseBranches(names);
                if (names.empty() || names.size() > 2)
                    ++faults;
                // The check and the lookup are separate calls, and the writer may remove the
                // branch in between, so NotExistTag counts as a normal outcome. Any other
                // exception would leave the thread and end the process.
                if (space.isExistBranch(L"Moving")) {
                    try {
                        names.clear();
                        space.getBranch(L"Moving")->browseLeaves(names);
                        // Leaves are named L0 to L9, so a name must be an L followed by one
                        // character.
                        for (const auto& n : names)
                            if (n.size() != 2 || n[0] != L'L')
                                ++faults;
                    } catch (const Tag::NotExistTag&) {
                        // removed between the two calls
                    }
                }
                // Replaces the names gathered above. Fixed.L sorts before the Moving leaves and is
                // present throughout, so it must come first.
                space.getAllLeafIDs(names);
                if (names.empty() || names.front() != L"Fixed.L")
                    ++faults;
            }
        });
    }
    // Each round removes one leaf by itself and the other nine with their branch, so both kinds of
    // removal run against the readers.
    for (int round = 0; round < 300; ++round) {
        space.addBranch(L"Moving");
        for (int i = 0; i < 10; ++i)
            space.addLeaf(L"Moving.L" + std::to_wstring(i));
        space.removeLeaf(L"Moving.L0");
        space.removeBranch(L"Moving");
    }
    // The readers use the space and the counters by reference, so they must be stopped and joined
    // before these are checked or go out of scope.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(space.leafCount(), 1u);
}

} // namespace
