/*
 * Checks how the two browsing interfaces walk the fixture's tree, with each test run once in this
 * process and once against the browse server. The older interface keeps a position in the server
 * object, so the steps of a test build on one another and their order matters. Browse names its
 * branch in each call, yet moves that same position. The suites are aliases of one fixture and
 * differ only in name. Expected lists are in the server's order, so a change in sorting fails here
 * as well.
 */
#include "browse_client.h"

#include "fxl/opc/address_space/address_space.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

// Designated initializers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace browsetest {
namespace {

using Strings = std::vector<std::wstring>;

using BrowsePosition = ServerFixture;
using BrowseNames = ServerFixture;
using BrowsePages = ServerFixture;

// Walks from the root to Boiler.Burner and back twice, first step by step and then by full id.
// After a refusal, the next listing or item id shows that the position has not moved.
TEST_P(BrowsePosition, movesUpDownToAndBackToTheRoot)
{
    auto s = as<IOPCBrowseServerAddressSpace>();
    OPCNAMESPACETYPE organization{};
    EXPECT_EQ(s->QueryOrganization(&organization), S_OK);
    EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);

    EXPECT_EQ(browseIds(*s.get(), OPC_BRANCH), (Names{S_OK, {L"Boiler", L"Empty", L"Line", L"Names", L"Pump1"}}));
    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF), (Names{S_OK, {L"Ambient"}}));
    // An empty name asks for the id of the position itself, which at the root is empty.
    EXPECT_EQ(itemId(*s.get(), L""), L"");
    EXPECT_EQ(itemId(*s.get(), L"Ambient"), L"Ambient");
    // The root has nothing above it, and this is E_FAIL, not the E_INVALIDARG that a bad name
    // gets.
    EXPECT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_UP, L""), E_FAIL);

    // Down by short ids; a leaf, an unknown child and no name keep the position.
    for (const wchar_t* refused : {L"Ambient", L"Nope", L"", L"Boiler.Burner"})
        EXPECT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_DOWN, refused), E_INVALIDARG)
            << testing::PrintToString(std::wstring(refused));
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Boiler"), S_OK);
    EXPECT_EQ(browseIds(*s.get(), OPC_BRANCH), (Names{S_OK, {L"Burner"}}));
    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF), (Names{S_OK, {L"Level"}}));
    EXPECT_EQ(itemId(*s.get(), L"Level"), L"Boiler.Level");
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_DOWN, L"Burner"), S_OK);
    EXPECT_EQ(itemId(*s.get(), L""), L"Boiler.Burner");
    EXPECT_EQ(itemId(*s.get(), L"Flame"), L"Boiler.Burner.Flame");
    // A name is looked up only below the position: Level belongs to Boiler, not to Burner.
    EXPECT_EQ(itemId(*s.get(), L"Level", E_INVALIDARG), L"");
    // A valid listing without names is S_FALSE, still with an enumerator.
    EXPECT_EQ(browseIds(*s.get(), OPC_BRANCH), (Names{S_FALSE, {}}));

    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_UP, L""), S_OK);
    EXPECT_EQ(itemId(*s.get(), L""), L"Boiler");
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_UP, L""), S_OK);
    EXPECT_EQ(itemId(*s.get(), L""), L"");

    // To a full branch id; a leaf or an unknown id keeps the position.
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Boiler.Burner"), S_OK);
    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF), (Names{S_OK, {L"Flame"}}));
    // Here the id counts from the root, so Burner alone is refused, just as the full Boiler.Burner
    // was refused on the way down.
    for (const wchar_t* refused : {L"Pump1.Speed", L"Burner", L"Boiler.Nope"})
        EXPECT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, refused), E_INVALIDARG);
    EXPECT_EQ(itemId(*s.get(), L""), L"Boiler.Burner");
    // The directions run from 1 to 3, so 4 is refused even with a branch name that exists.
    EXPECT_EQ(s->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(4), L"Boiler"), E_INVALIDARG);
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L""), S_OK);
    EXPECT_EQ(itemId(*s.get(), L""), L"");

    fxl::ComPtr<IEnumString> paths;
    EXPECT_EQ(s->BrowseAccessPaths(L"Pump1.Speed", paths.put()), E_NOTIMPL);
    EXPECT_FALSE(paths);
}

TEST_P(BrowseNames, flatListsEveryLeafWhateverThePositionWithAccessFilters)
{
    auto s = as<IOPCBrowseServerAddressSpace>();
    // A position deep in the tree, so that a flat listing limited to it would show only Flame.
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Boiler.Burner"), S_OK);
    Strings all = {L"Ambient", L"Boiler.Burner.Flame", L"Boiler.Level", L"Line.A", L"Line.B", L"Line.C", L"Line.D",
                   L"Line.E"};
    // These full ids go in between Line and Pump1 to keep the list sorted, which needs
    // fixtureNames to be in the server's order too.
    for (const wchar_t* name : fxtest::fixtureNames)
        all.push_back(std::wstring(L"Names.") + name);
    for (const wchar_t* name : {L"Hidden", L"Pressure", L"Speed", L"Stale", L"Status"})
        all.push_back(std::wstring(L"Pump1.") + name);
    EXPECT_EQ(browseIds(*s.get(), OPC_FLAT), (Names{S_OK, all}));

    const Strings writeable = {L"Boiler.Burner.Flame", L"Boiler.Level", L"Pump1.Hidden", L"Pump1.Pressure",
                               L"Pump1.Stale", L"Pump1.Status"};
    EXPECT_EQ(browseIds(*s.get(), OPC_FLAT, L"", OPC_WRITEABLE), (Names{S_OK, writeable}));
    // A leaf must grant every right asked for, not just one of them. Hidden is in the writeable
    // list but drops out here because it cannot be read.
    EXPECT_EQ(browseIds(*s.get(), OPC_FLAT, L"", OPC_READABLE | OPC_WRITEABLE),
              (Names{S_OK, {L"Boiler.Burner.Flame", L"Boiler.Level", L"Pump1.Pressure", L"Pump1.Stale",
                            L"Pump1.Status"}}));
    // In a flat listing the pattern is held against the full id, so it has to include the Pump1
    // prefix.
    EXPECT_EQ(browseIds(*s.get(), OPC_FLAT, L"Pump1.S*"),
              (Names{S_OK, {L"Pump1.Speed", L"Pump1.Stale", L"Pump1.Status"}}));

    // Leaves of the position with an access filter; the data-type filter is not applied.
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Pump1"), S_OK);
    // Speed shows up here though it was not writeable, and Hidden is the one left out.
    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF, L"", OPC_READABLE),
              (Names{S_OK, {L"Pressure", L"Speed", L"Stale", L"Status"}}));
    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF, L"", 0, VT_BSTR),
              (Names{S_OK, {L"Hidden", L"Pressure", L"Speed", L"Stale", L"Status"}}));
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Empty"), S_OK);
    EXPECT_EQ(browseIds(*s.get(), OPC_LEAF), (Names{S_FALSE, {}}));

    // The types run from 1 to 3, so 0 and 4 lie just outside. Access 4 and 0x80000000 are bits
    // other than the readable and writeable ones, and they are refused, not ignored.
    for (auto [type, access] : {std::pair<int, DWORD>{0, 0}, {4, 0}, {OPC_FLAT, 4}, {OPC_LEAF, 0x80000000}}) {
        fxl::ComPtr<IEnumString> e;
        EXPECT_EQ(s->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(type), L"", VT_EMPTY, access, e.put()), E_INVALIDARG)
            << type << " " << access;
        EXPECT_FALSE(e);
    }
}

// One expectation serves both interfaces, so they must agree on the names and on their order.
struct PatternCase {
    const wchar_t* pattern;
    Strings names;
};

TEST_P(BrowseNames, filtersNamesWithThePatternsOfBothInterfaces)
{
    // The # stands for one digit, so Temp# finds Temp1 but not Temp10. The * may stand for
    // nothing, so T*e finds Te as well as Tree. Case counts: temp# finds only temp1, and TEMP#
    // finds nothing. The pattern [a] finds the leaf spelled exactly like it, although as a set it
    // would match only a plain a.
    const PatternCase cases[] = {
        {L"", {fxtest::fixtureNames, fxtest::fixtureNames + std::size(fxtest::fixtureNames)}},
        {L"Temp1", {L"Temp1"}},
        {L"Temp#", {L"Temp1", L"Temp7"}},
        {L"temp#", {L"temp1"}},
        {L"T*e", {L"Te", L"Tree"}},
        {L"Te?", {L"Tea"}},
        {L"*1*", {L"Temp1", L"Temp10", L"temp1"}},
        {L"[A-C]*", {L"Alpha", L"Bravo", L"Charlie"}},
        {L"[!A-C]*", {L"Delta", L"Te", L"Tea", L"Temp1", L"Temp10", L"Temp7", L"Tree", L"[a]", L"temp1"}},
        {L"[BD]*", {L"Bravo", L"Delta"}},
        {L"[a]", {L"[a]"}},
        {L"TEMP#", {}},
        {L"#", {}},
    };
    auto s = as<IOPCBrowseServerAddressSpace>();
    auto b = as<IOPCBrowse>();
    // Set once for all cases; the Browse calls in the loop start at Names too, so they leave the
    // position where the next case needs it.
    ASSERT_EQ(s->ChangeBrowsePosition(OPC_BROWSE_TO, L"Names"), S_OK);
    for (const PatternCase& c : cases) {
        // Both interfaces report a filter that leaves nothing as S_FALSE, not as an error.
        const HRESULT found = c.names.empty() ? S_FALSE : S_OK;
        EXPECT_EQ(browseIds(*s.get(), OPC_LEAF, c.pattern), (Names{found, c.names}))
            << testing::PrintToString(std::wstring(c.pattern));

        BrowseCall call{.start = L"Names", .filter = OPC_BROWSE_FILTER_ITEMS, .nameFilter = c.pattern};
        const BrowseResult r = browse(*b.get(), call);
        EXPECT_EQ(r.hr, found) << testing::PrintToString(std::wstring(c.pattern));
        Strings names;
        for (const Element& e : r.elements)
            names.push_back(e.name);
        EXPECT_EQ(names, c.names) << testing::PrintToString(std::wstring(c.pattern));
    }
}

// Each page's continuation point is the id of the first element that did not fit, and it goes
// unchanged into the next call.
TEST_P(BrowsePages, fiveLeavesInPagesOfTwo)
{
    auto b = as<IOPCBrowse>();
    BrowseCall call{.start = L"Line", .max = 2, .filter = OPC_BROWSE_FILTER_ITEMS};
    // With A to E and two to a page, the first page ends before C, the second before E, and the
    // third has only E and so an empty point.
    const std::vector<std::pair<Strings, std::wstring>> pages = {
        {{L"Line.A", L"Line.B"}, L"Line.C"}, {{L"Line.C", L"Line.D"}, L"Line.E"}, {{L"Line.E"}, L""}};
    for (const auto& [ids, next] : pages) {
        const BrowseResult r = browse(*b.get(), call);
        ASSERT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.ids(), ids);
        EXPECT_EQ(r.continuation, next);
        EXPECT_TRUE(r.continuationGiven) << "an empty continuation point is task memory too";
        // This stays FALSE even when pages remain; only the continuation point tells a client to
        // go on.
        EXPECT_FALSE(r.more);
        call.continuation = next;
    }

    // Leaves first, then branches; a page can end between them.
    call = {.start = L"Line", .max = 5};
    // Five leaves fill this page exactly, and the point still is not empty because the branch Sub
    // is left.
    BrowseResult r = browse(*b.get(), call);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.ids(), (Strings{L"Line.A", L"Line.B", L"Line.C", L"Line.D", L"Line.E"}));
    EXPECT_EQ(r.continuation, L"Line.Sub");
    call.continuation = r.continuation;
    r = browse(*b.get(), call);
    ASSERT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.elements.size(), 1u);
    EXPECT_EQ(r.elements[0].name, L"Sub");
    EXPECT_EQ(r.elements[0].id, L"Line.Sub");
    // A branch that is no item carries only the flag for children, as Ambient below carries only
    // the one for items.
    EXPECT_EQ(r.elements[0].flags, DWORD{OPC_BROWSE_HASCHILDREN});
    EXPECT_EQ(r.continuation, L"");

    // A maximum of zero sets no limit, so all six elements come in one page.
    r = browse(*b.get(), {.start = L"", .filter = OPC_BROWSE_FILTER_ALL});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.ids(), (Strings{L"Ambient", L"Boiler", L"Empty", L"Line", L"Names", L"Pump1"}));
    EXPECT_EQ(r.elements[0].flags, DWORD{OPC_BROWSE_ISITEM});
    EXPECT_EQ(r.elements[0].name, L"Ambient");
    r = browse(*b.get(), {.start = L"Line", .filter = OPC_BROWSE_FILTER_BRANCHES});
    EXPECT_EQ(r.ids(), (Strings{L"Line.Sub"}));

    // Browse leaves the shared position on the browsed branch.
    auto s = as<IOPCBrowseServerAddressSpace>();
    EXPECT_EQ(itemId(*s.get(), L""), L"Line");
}

// Separates the empty results, which succeed, from the wrong starts, points and filters, which
// fail.
TEST_P(BrowsePages, emptyBranchesUnknownStartsAndBadContinuationPoints)
{
    auto b = as<IOPCBrowse>();
    BrowseResult r = browse(*b.get(), {.start = L"Empty"});
    // An empty branch is S_OK when no name filter is given, whereas a name filter that drops
    // everything gives S_FALSE, as the next call shows.
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.elements.empty());
    EXPECT_EQ(r.continuation, L"");
    r = browse(*b.get(), {.start = L"Line", .nameFilter = L"Z*"});
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_TRUE(r.elements.empty());

    // A start has to be a branch: Nope does not exist, Pump1.Speed is a leaf, and Line.A.B tries
    // to go below one.
    for (const wchar_t* start : {L"Nope", L"Pump1.Speed", L"Line.A.B"})
        EXPECT_EQ(browse(*b.get(), {.start = start}).hr, OPC_E_UNKNOWNITEMID) << testing::PrintToString(std::wstring(start));
    // A point that names no tag, one outside the branch, and one of a kind the filter drops.
    for (auto [point, filter] : {std::pair<const wchar_t*, OPCBROWSEFILTER>{L"Line.Z", OPC_BROWSE_FILTER_ALL},
                                 {L"Pump1.Speed", OPC_BROWSE_FILTER_ALL},
                                 {L"Line.Sub", OPC_BROWSE_FILTER_ITEMS}}) {
        r = browse(*b.get(), {.start = L"Line", .continuation = point, .max = 2, .filter = filter});
        EXPECT_EQ(r.hr, OPC_E_INVALIDCONTINUATIONPOINT) << testing::PrintToString(std::wstring(point));
        EXPECT_EQ(r.continuation, point) << "the client's point stays the client's";
    }
    // The filters run from 1 to 3, so 4 is no filter at all.
    EXPECT_EQ(browse(*b.get(), {.start = L"Line", .filter = static_cast<OPCBROWSEFILTER>(4)}).hr, E_INVALIDARG);
}

TEST_P(BrowsePages, propertiesComeWithTheItems)
{
    auto b = as<IOPCBrowse>();
    BrowseResult r = browse(*b.get(), {.start = L"Boiler", .allProperties = TRUE, .values = TRUE});
    ASSERT_EQ(r.hr, S_OK);
    // Level comes before Burner although it sorts after it, since leaves precede branches.
    ASSERT_EQ(r.ids(), (Strings{L"Boiler.Level", L"Boiler.Burner"}));
    const ItemProperties& level = r.elements[0].properties;
    EXPECT_EQ(level.hr, S_OK);
    ASSERT_EQ(level.properties.size(), 6u);
    EXPECT_EQ(level.properties[0].id, 1u);
    EXPECT_EQ(level.properties[0].value.vt, VT_I2);
    // The first property's value is itself a type number, held as a VT_I2. It says VT_R8, and the
    // value in the next property is indeed of that type.
    EXPECT_EQ(level.properties[0].value.iVal, VT_R8);
    EXPECT_EQ(level.properties[1].value.vt, VT_R8);
    EXPECT_EQ(level.properties[2].value.iVal, 192);
    EXPECT_EQ(level.properties[5].itemId, L"Boiler.Level");
    EXPECT_TRUE(r.elements[1].properties.properties.empty()) << "branches carry no properties";

    // Chosen ids, one of them unknown, without values.
    r = browse(*b.get(), {.start = L"Pump1", .filter = OPC_BROWSE_FILTER_ITEMS, .nameFilter = L"Sp*",
                          .propertyIds = {2, 9}});
    // One unknown id is felt at three levels: the property has its own error, while the item and
    // the whole call turn to S_FALSE.
    EXPECT_EQ(r.hr, S_FALSE);
    ASSERT_EQ(r.elements.size(), 1u);
    const ItemProperties& speed = r.elements[0].properties;
    EXPECT_EQ(speed.hr, S_FALSE);
    // The unknown id keeps its place, so the answers line up with the ids asked for.
    ASSERT_EQ(speed.properties.size(), 2u);
    EXPECT_EQ(speed.properties[0].id, 2u);
    EXPECT_EQ(speed.properties[0].description, L"Item Value");
    EXPECT_EQ(speed.properties[0].type, VT_VARIANT);
    EXPECT_EQ(speed.properties[0].hr, S_OK);
    // The type is reported even without values, and the value itself stays empty.
    EXPECT_EQ(speed.properties[0].value.vt, VT_EMPTY);
    EXPECT_EQ(speed.properties[1].hr, OPC_E_INVALID_PID);
}

// The prefix is left empty, so a test's name ends in just /inProcess or /acrossProcesses. Each
// suite needs a line of its own here, or its tests do not run.
INSTANTIATE_TEST_SUITE_P(, BrowsePosition, testing::Values(Where::inProcess, Where::acrossProcesses), whereName);
INSTANTIATE_TEST_SUITE_P(, BrowseNames, testing::Values(Where::inProcess, Where::acrossProcesses), whereName);
INSTANTIATE_TEST_SUITE_P(, BrowsePages, testing::Values(Where::inProcess, Where::acrossProcesses), whereName);

} // namespace
} // namespace browsetest
