/*
 * Exercises adding and deleting nodes and tags of a server configuration on two levels. The model
 * is called with full dotted ids such as N.T and answers 0 or a negative code. The editor takes a
 * short name, builds the id from the selected tree item, and reports a refusal through the window.
 * An accepted change has to show alike in the records, the address space and the tree. A tag
 * series runs on a thread of its own and posts its window work, so tests join it and run the
 * posted calls before they look at the tree. Nodes on the same serial line or TCP endpoint share
 * one port object, which closes with the last of them.
 */
#include "editor_fixture.h"

#include "ferrox/acquisition/tag_value.h"
#include "ferrox/config/koc_line.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_constants.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <cwchar>
#include <thread>

namespace {

using namespace fixture;
using Ids = std::vector<std::wstring>;
using Item = TreeControl::Item;

// Every result code of the model's additions, over one small configuration:
//   N (empty node), N.T (tag), R (RTU node on COM201)
struct Codes : Config {
    // EXPECT, not ASSERT: gtest's ASSERT macros return from the function, which a constructor does
    // not allow.
    Codes()
    {
        EXPECT_EQ(model.addEmptyNode(L"", L"N", false), 0);
        EXPECT_EQ(model.addTag(L"N", L"N.T", 3, i4(0), 0, 3, 0, 0), 0);
        EXPECT_EQ(model.addRtuNode(L"", L"R", L"COM201", 9600, 1, false), 0);
    }
};

TEST_F(Codes, everyAdditionAnswersItsCode)
{
    enum Kind { empty, rtu, tcp, tag };
    // type and port have defaults, so a row gives them only where they matter. The fields are
    // filled by position: a row that needs its own port must repeat type 3 before it.
    struct Case {
        Kind kind;
        const wchar_t* parent;
        const wchar_t* id;
        int code;
        std::uint16_t type = 3;
        const wchar_t* port = L"COM202";
    };
    // The rows run in order on one model, so N.B is refused for three types before the last row
    // adds it with type 16. The types are VARTYPE numbers: 3 is VT_I4, 16 is VT_I1, and the
    // refused 0, 1 and 7 are VT_EMPTY, VT_NULL and VT_DATE. The tcp rows that keep the default
    // COM202 still expect -5, -2 or -6: parent and name are judged before the address. N.T as a
    // parent gives -2, since a tag cannot hold children.
    const Case cases[] = {
        {empty, L"", L"", -5},           {empty, L"X", L"X.A", -2},        {empty, L"", L"N", -6},
        {empty, L"N", L"N.T", -6},       {empty, L"", L"R", -6},           {empty, L"N", L"N.a.b", -5},
        {empty, L"", L"a.b", -5},        {empty, L"N", L"N.", -5},         {empty, L"N", L"N.q\"x", -5},
        {empty, L"N", L"Nx.y", -5},      {empty, L"N", L"N.New", 0},       {rtu, L"", L"", -5},
        {rtu, L"X", L"X.A", -2},         {rtu, L"", L"N", -6},             {rtu, L"", L"R2", -7, 3, L"BAD1"},
        {rtu, L"N", L"N.x.y", -5},       {rtu, L"N", L"N.R2", 0},          {tcp, L"", L"", -5},
        {tcp, L"X", L"X.A", -2},         {tcp, L"", L"N", -6},             {tcp, L"", L"Tcp", -7, 3, L"10.0.0"},
        {tcp, L"N", L"N.x.y", -5},       {tcp, L"N", L"N.Tcp", 0, 3, L"10.0.0.1"},
        {tag, L"", L"", -5},             {tag, L"X", L"X.A", -2},          {tag, L"N", L"N.B", -3, 1},
        {tag, L"N", L"N.B", -3, 0},      {tag, L"N", L"N.B", -3, 7},       {tag, L"N", L"N", -6},
        {tag, L"N", L"N.T", -6},         {tag, L"", L"R", -6},             {tag, L"N.T", L"N.T.x", -2},
        {tag, L"N", L"N.a.b", -5},       {tag, L"", L"Top.x", -5},         {tag, L"N", L"N.B", 0, 16},
    };
    for (const Case& c : cases) {
        const std::size_t records = model.recordCount();
        // A node adds a branch and a tag adds a leaf, so the sum grows by one for either kind.
        const std::size_t leaves = space.leafCount() + space.branchCount();
        // 1 is no expected code in the table, so a kind the switch does not handle fails the
        // comparison below.
        int code = 1;
        switch (c.kind) {
        case empty:
            code = model.addEmptyNode(c.parent, c.id, false);
            break;
        case rtu:
            code = model.addRtuNode(c.parent, c.id, c.port, 9600, 1, false);
            break;
        case tcp:
            code = model.addTcpNode(c.parent, c.id, c.port, 502, 1, false);
            break;
        case tag:
            code = model.addTag(c.parent, c.id, c.type, i4(0), 0, 3, 0, 0);
            break;
        }
        EXPECT_EQ(code, c.code) << c.kind << " " << c.parent << " / " << c.id;
        // A failure leaves no trace; a success adds one record and one tag.
        EXPECT_EQ(model.recordCount(), records + (code == 0 ? 1 : 0)) << c.id;
        EXPECT_EQ(space.leafCount() + space.branchCount(), leaves + (code == 0 ? 1 : 0)) << c.id;
    }
}

TEST(CodesWithoutServer, everyAdditionAnswersMinusOne)
{
    // Declared before the model that works on it, so it is destroyed after the model.
    fxl::opc::address_space::AddressSpace space;
    space.finalConstruct(L".");
    // The null first argument is the server object. Without it even valid parents, names and ports
    // answer -1, and no record is made.
    CServerTree model(nullptr, space, ThreadBodies{}, fakePort);
    EXPECT_EQ(model.addEmptyNode(L"", L"N", false), -1);
    EXPECT_EQ(model.addRtuNode(L"", L"N", L"COM201", 9600, 1, false), -1);
    EXPECT_EQ(model.addTcpNode(L"", L"N", L"1.2.3.4", 502, 1, false), -1);
    EXPECT_EQ(model.addTag(L"", L"N", 3, i4(0), 0, 3, 0, 0), -1);
    EXPECT_EQ(model.recordCount(), 0u);
}

TEST(ResultTexts, messagesOfTheCodes)
{
    // -7 has no fixed reason, so its text ends after the common start, as for the unknown code
    // -99. Where a reason is known, the window gets it as a detail text instead.
    const std::pair<int, const wchar_t*> cases[] = {
        {-1, L"An error has occurred. Cannot create server object."},
        {-2, L"An error has occurred. Invalid parent name."},
        {-3, L"An error has occurred. Unauthorized data type."},
        {-4, L"An error has occurred. The specified parent does not exist."},
        {-5, L"An error has occurred. Invalid name."},
        {-6, L"An error has occurred. Node/Tag already exists."},
        {-7, L"An error has occurred. "},
        {-99, L"An error has occurred. "},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(errorMessage(code), text) << code;
}

TEST_F(Config, aTagGetsItsLeafAndRecord)
{
    ASSERT_EQ(model.addRtuNode(L"", L"R", L"COM201", 19200, 7, false), 0);
    // An empty node below an RTU node: the tag R.E.Hr expects protocol 0 although R, further up,
    // has 1. A tag takes the protocol of its direct parent, not of an ancestor.
    ASSERT_EQ(model.addEmptyNode(L"R", L"R.E", false), 0);
    struct Case {
        const wchar_t* parent;
        const wchar_t* id;
        std::uint16_t type;
        VARIANT value;
        std::uint16_t quality;
        std::int32_t objectType;
        std::uint32_t rights;
        std::int32_t protocol;
        std::uint16_t expectQuality;
    };
    VARIANT text;
    ::VariantInit(&text);
    text.vt = VT_BSTR;
    // The test owns this string. Copying a VARIANT into the table below copies only the pointer,
    // so the string is freed once, through text, after the last use of the table.
    text.bstrVal = ::SysAllocString(L"abc");
    // Object types 0, 1 and 3 expect rights 3 (read and write), while 2, 4 and the unknown 9
    // expect 1 (read only). Quality 192 is OPC_QUALITY_GOOD and stays good; a quality of 0 becomes
    // uncertain.
    const Case cases[] = {
        {L"R", L"R.Coil", 16, i4(0x1234), 0, 1, 3, 1, OPC_QUALITY_UNCERTAIN},
        {L"R", L"R.In", 3, i4(-5), 192, 2, 1, 1, OPC_QUALITY_GOOD},
        {L"R.E", L"R.E.Hr", 5, i4(0), 0, 3, 3, 0, OPC_QUALITY_UNCERTAIN},
        {L"", L"Top", 4, i4(0), 0, 4, 1, 0, OPC_QUALITY_UNCERTAIN},
        {L"", L"Str", 8, text, 0, 0, 3, 0, OPC_QUALITY_UNCERTAIN},
        {L"", L"Odd", 3, i4(1), 0, 9, 1, 0, OPC_QUALITY_UNCERTAIN},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(model.addTag(c.parent, c.id, c.type, c.value, c.quality, c.objectType, 40, 30), 0) << c.id;
        // Looked up by the full id, so this also proves that the tag was put into the address
        // space and not only into the table.
        const auto leaf = space.getLeaf(c.id);
        EXPECT_EQ(leaf->getCanonicalDataType(), c.type) << c.id;
        EXPECT_EQ(leaf->getAccessRights(), c.rights) << c.id;
        EXPECT_EQ(leaf->getQuality(), c.expectQuality) << c.id;
        EXPECT_EQ(leaf->getStaleTimeout(), 30u) << c.id;
        // New records go to the end of the table, so the last one belongs to the tag just added.
        const RecordPtr r = model.record(model.recordCount() - 1);
        EXPECT_EQ(r->parentId, c.parent);
        EXPECT_EQ(r->isTag, 1);
        EXPECT_EQ(r->protocol, c.protocol) << c.id;
        EXPECT_EQ(r->objectType, c.objectType);
        EXPECT_EQ(r->address, 40);
        EXPECT_EQ(r->writable, c.rights == 3 ? 1 : 0) << c.id;
        EXPECT_EQ(r->port, nullptr);
    }
    // The first two reads leave plain numbers in v, which own no memory. The string read last is
    // what the VariantClear below releases.
    VARIANT v;
    ::VariantInit(&v);
    space.getLeaf(L"R.Coil")->getValue(&v);
    EXPECT_EQ(v.vt, VT_I1);
    EXPECT_EQ(v.cVal, 0x34); // the low 8 bits
    space.getLeaf(L"R.In")->getValue(&v);
    EXPECT_EQ(v.lVal, -5);
    space.getLeaf(L"Str")->getValue(&v);
    EXPECT_STREQ(v.bstrVal, L"abc");
    ::VariantClear(&v);
    ::VariantClear(&text);

    // R was added first, so it is record 0. Unlike the tags above, a node of this kind carries a
    // port.
    const RecordPtr node = model.record(0);
    EXPECT_EQ(node->protocol, 1);
    EXPECT_EQ(node->slave, 7);
    ASSERT_NE(node->port, nullptr);
    EXPECT_EQ(node->port->getPortName(), L"COM201");
    EXPECT_EQ(node->port->getBaudRate(), 19200u);
}

TEST(RealPort, aPortThatDoesNotExistIsRefused)
{
    fxl::opc::address_space::AddressSpace space;
    space.finalConstruct(L".");
    // No port function is passed here, so the model uses its default one and really tries the
    // device. The test relies on the machine having no COM199.
    CServerTree model(std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{});
    for (const wchar_t* port : {L"COM199", L"..\\x", L""})
        EXPECT_EQ(model.addRtuNode(L"", L"R", port, 9600, 1, false), -7) << port;
    EXPECT_EQ(model.recordCount(), 0u);
    // The branch must not stay behind when the port fails, or the name R could not be used for a
    // second attempt.
    EXPECT_FALSE(space.isExistBranch(L"R"));
}

TEST_F(Config, windowAdditionsKeepTreeTableAndMenuInStep)
{
    // The editor gets the short name; with the root selected the id is N as well. The new node
    // becomes the selected item, so what follows is added under it.
    const Item n = editor.addEmptyNode(L"N", false);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(tree.selectedItem(), n);
    EXPECT_FALSE(window.openEnabled);
    EXPECT_TRUE(window.saveEnabled);
    EXPECT_TRUE(editor.isModified());

    editor.addTag(L"Temp", 4, i4(0), 0, 3, 0, 0);
    editor.addTag(L"In", 4, i4(0), 0, 2, 1, 0);
    EXPECT_EQ(tree.selectedItem(), n); // a tag does not move the selection
    EXPECT_EQ(editor.addRtuNode(L"Sub", L"COM201", 9600, 2, false) != 0, true);
    EXPECT_EQ(editor.getItemId(tree.selectedItem()), L"N.Sub");

    // Failures: the item goes again, the message shows.
    EXPECT_NE(editor.addEmptyNode(L"Sub", false), 0u); // under N.Sub: N.Sub.Sub is fine
    // The last success selected N.Sub.Sub. Back on N, the name Sub means N.Sub, which exists
    // already.
    tree.selectItem(n);
    EXPECT_EQ(editor.addEmptyNode(L"Sub", false), 0u);
    EXPECT_EQ(editor.addTcpNode(L"Tcp", L"10.1.1.1", 0, 1, false), 0u);
    editor.addTag(L"Bad", 1, i4(0), 0, 3, 0, 0);
    editor.addTag(L"a.b", 3, i4(0), 0, 3, 0, 0);
    // In call order: the duplicate Sub, TCP port 0, data type 1, and the dot in a.b.
    EXPECT_EQ(window.errors, (std::vector<int>{-6, -7, -3, -5}));

    // One line per item, indented by one space per level. After the slash, 1 marks a node, 3 the
    // tag of object type 3 and 2 the tag of object type 2.
    EXPECT_EQ(tree.dump(), L"N/1\n Temp/3\n In/2\n Sub/1\n  Sub/1\n");
    EXPECT_EQ(ids(), (Ids{L"N", L"N.Temp", L"N.In", L"N.Sub", L"N.Sub.Sub"}));
    EXPECT_EQ(editor.getItemId(tree.rootItem()), L"");

    tree.selectItem(0);
    EXPECT_EQ(editor.addEmptyNode(L"X", false), 0u);
    editor.addTag(L"X", 3, i4(0), 0, 3, 0, 0);
    EXPECT_EQ(window.errors.size(), 4u); // nothing selected: nothing happens
}

TEST_F(Config, simulationStopsAroundATagAndStartsWithASimulatingNode)
{
    editor.addEmptyNode(L"Plain", false);
    EXPECT_FALSE(model.isSimulationRunning());
    // Plain is selected after its addition; without this step Sim would become its child.
    selectRoot();
    editor.addEmptyNode(L"Sim", true);
    EXPECT_TRUE(model.isSimulationRunning());
    editor.addTag(L"T", 3, i4(0), 0, 3, 0, 0);
    EXPECT_TRUE(model.isSimulationRunning());
    // Stopped and started again around the tag.
    model.toggleSimulation(true);
    // One start came with the node Sim, the other after the tag T. The argument of
    // toggleSimulation is the state it is in now: true stops it, false starts it.
    EXPECT_EQ(simulation.started, 2);
    EXPECT_EQ(simulation.running, 0);
    // A tag does not start one that did not run before, also when it fails.
    editor.addTag(L"T", 3, i4(0), 0, 3, 0, 0);
    EXPECT_FALSE(model.isSimulationRunning());
    editor.addTag(L"U", 3, i4(0), 0, 3, 0, 0);
    EXPECT_FALSE(model.isSimulationRunning());
}

TEST_F(Config, deletingANodeTakesEverythingBelowItAndClosesPorts)
{
    // Builds nodes nested three deep, with tags on each level and a port in the middle, so that
    // one deletion has to reach them all.
    ASSERT_EQ(model.addEmptyNode(L"", L"A", false), 0);
    ASSERT_EQ(model.addTag(L"A", L"A.t1", 3, i4(0), 0, 3, 0, 0), 0);
    ASSERT_EQ(model.addRtuNode(L"A", L"A.B", L"COM201", 9600, 1, false), 0);
    ASSERT_EQ(model.addTag(L"A.B", L"A.B.t2", 3, i4(0), 0, 3, 1, 0), 0);
    ASSERT_EQ(model.addEmptyNode(L"A", L"A.C", false), 0);
    ASSERT_EQ(model.addEmptyNode(L"A.C", L"A.C.D", false), 0);
    ASSERT_EQ(model.addTag(L"A.C.D", L"A.C.D.t3", 3, i4(0), 0, 3, 2, 0), 0);
    ASSERT_EQ(model.addTag(L"", L"Top", 3, i4(0), 0, 3, 0, 0), 0);
    ASSERT_EQ(model.addEmptyNode(L"", L"AB", false), 0); // a prefix of nothing below A
    ASSERT_EQ(model.addTag(L"AB", L"AB.x", 3, i4(0), 0, 3, 0, 0), 0);
    // Its record comes after those of Top and AB, so the records below A do not lie in one block:
    // a deletion that took a single run of records would miss this one.
    ASSERT_EQ(model.addTag(L"A.C", L"A.C.t4", 3, i4(0), 0, 3, 3, 0), 0); // added after its siblings
    // Record 2 is A.B. Holding the pointer keeps the port object alive past the deletion, so the
    // test can see that it was closed.
    const PortPtr port = model.record(2)->port;
    ASSERT_NE(port, nullptr);

    EXPECT_TRUE(model.deleteItem(L"A"));
    // AB and AB.x begin with the letter A but do not lie below the node A. Comparing bare prefixes
    // without the dot would delete them too.
    EXPECT_EQ(ids(), (Ids{L"Top", L"AB", L"AB.x"}));
    EXPECT_FALSE(space.isExistBranch(L"A"));
    EXPECT_FALSE(space.isExistLeaf(L"A.C.D.t3"));
    EXPECT_TRUE(space.isExistLeaf(L"AB.x"));
    EXPECT_TRUE(port->getPortName().empty()); // closed
    // An id that is not in the table gives protocol 0, the same as a node without a port.
    EXPECT_EQ(model.getProtocol(L"A.B"), 0);

    EXPECT_TRUE(model.deleteItem(L"AB.x"));
    // An unknown id and the empty id also answer true but remove nothing, so the result does not
    // tell whether something was deleted.
    EXPECT_TRUE(model.deleteItem(L"Nothing"));
    EXPECT_TRUE(model.deleteItem(L""));
    EXPECT_EQ(ids(), (Ids{L"Top", L"AB"}));
    EXPECT_FALSE(space.isExistLeaf(L"AB.x"));
    // The names are free again.
    EXPECT_EQ(model.addEmptyNode(L"", L"A", false), 0);
    // Adding the same ids again succeeds only if both the table and the address space have let go
    // of them.
    EXPECT_EQ(model.addTag(L"A", L"A.t1", 3, i4(0), 0, 3, 0, 0), 0);
}

// Clients' items hold the leaves they resolved: a deleted tag must not go on looking like a
// device's good value.
TEST_F(Config, aDeletedTagKeepsItsValueWithAConfigurationErrorQuality)
{
    ASSERT_EQ(model.addEmptyNode(L"", L"A", false), 0);
    ASSERT_EQ(model.addTag(L"A", L"A.t1", 3, i4(0), 0, 3, 0, 0), 0);
    ASSERT_EQ(model.addEmptyNode(L"A", L"A.B", false), 0);
    ASSERT_EQ(model.addTag(L"A.B", L"A.B.t2", 3, i4(0), 0, 3, 1, 0), 0);
    ASSERT_EQ(model.addTag(L"", L"Top", 3, i4(0), 0, 3, 0, 0), 0);
    ASSERT_EQ(model.addTag(L"", L"Kept", 3, i4(0), 0, 3, 0, 0), 0);
    struct Case {
        const wchar_t* deleted;
        std::vector<const wchar_t*> leaves;
    };
    // The first case deletes a tag by its own id; the second deletes a node, where the mark must
    // also reach the tag in the nested A.B.
    const Case cases[] = {{L"Top", {L"Top"}}, {L"A", {L"A.t1", L"A.B.t2"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.deleted, c.deleted + std::wcslen(c.deleted)));
        // These pointers stand for the clients: they keep the leaves alive after the address space
        // has dropped them.
        std::vector<fxl::opc::address_space::TagPtr> held;
        std::vector<FILETIME> stamps;
        for (const wchar_t* id : c.leaves) {
            held.push_back(space.getLeaf(id));
            ASSERT_EQ(held.back()->setValue(i4(42)), S_OK);
            // Taken after the write, so a different stamp later can only come from the deletion.
            stamps.push_back(held.back()->getTimeStamp());
        }
        ::Sleep(2);
        ASSERT_TRUE(model.deleteItem(c.deleted));
        for (std::size_t i = 0; i < held.size(); ++i) {
            fxl::os::win32::com::Variant value;
            std::uint16_t quality = 0;
            FILETIME stamp{};
            ASSERT_EQ(held[i]->read(&value, &quality, &stamp), S_OK);
            // OPC_QUALITY_BAD is 0, so the configuration error bits are what tells this from a
            // plain bad quality.
            EXPECT_EQ(quality, OPC_QUALITY_BAD | OPC_QUALITY_CONFIG_ERROR);
            EXPECT_EQ(value.vt, VT_I4);
            EXPECT_EQ(value.lVal, 42);
            // A new time stamp: subscribed items report the change.
            EXPECT_NE(CompareFileTime(&stamp, &stamps[i]), 0);
        }
    }
    // Kept was never written and still has the quality it got when added, so deleting its
    // neighbours did not touch it.
    EXPECT_EQ(space.getLeaf(L"Kept")->getQuality(), OPC_QUALITY_UNCERTAIN);
}

TEST_F(Config, theDeleteCommandTakesTheSelectedItem)
{
    const Item a = editor.addEmptyNode(L"A", false);
    // A is selected after its addition, so this makes A.B, and the tag becomes A.B.t. Deleting A
    // therefore empties the table.
    editor.addEmptyNode(L"B", false);
    editor.addTag(L"t", 3, i4(0), 0, 3, 0, 0);
    tree.selectItem(tree.rootItem());
    editor.deleteSelected(); // the root stays
    EXPECT_EQ(ids().size(), 3u);
    tree.selectItem(a);
    editor.deleteSelected();
    EXPECT_EQ(tree.dump(), L"");
    EXPECT_EQ(ids(), Ids{});
    EXPECT_FALSE(editor.isModified() == false); // deleting does not clear it
}

struct Series : Config {
    // Waits for the series to end by itself, joins its thread, then runs what it posted. The order
    // matters: after the join the thread can post nothing more, so runPosted delivers the complete
    // set of changes.
    void waitForSeries()
    {
        while (editor.isSeriesRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        editor.stopSeries(); // joins
        window.runPosted();
    }
    // Lists the addresses of the tags in table order. Nodes are skipped, so the position in the
    // result is not a record index.
    std::vector<std::int32_t> addresses()
    {
        std::vector<std::int32_t> out;
        // A named local keeps the view alive for the whole loop.
        const TableView view = model.view();
        for (const RecordPtr& r : view.records())
            if (r->isTag)
                out.push_back(r->address);
        return out;
    }
};

TEST_F(Series, numbersTheTagsUnderTheSelectedNodeOrTheRoot)
{
    editor.addEmptyNode(L"N", false);
    // Three tags numbered from 1, with addresses from 100: N.T1 at 100, N.T2 at 101 and N.T3 at
    // 102.
    editor.addTagSeries(L"T", 3, 3, 1, 3, 100);
    waitForSeries();
    // Moves from N to the root, so the same names T1 to T3 are free and get ids without a prefix.
    selectRoot();
    editor.addTagSeries(L"T", 16, 3, 1, 2, 7);
    waitForSeries();
    EXPECT_EQ(ids(), (Ids{L"N", L"N.T1", L"N.T2", L"N.T3", L"T1", L"T2", L"T3"}));
    EXPECT_EQ(addresses(), (std::vector<std::int32_t>{100, 101, 102, 7, 8, 9}));
    EXPECT_EQ(tree.dump(), L"N/1\n T1/3\n T2/3\n T3/3\nT1/2\nT2/2\nT3/2\n");
    // Counts tree calls made from a foreign thread. The series must hand its items over as posted
    // calls instead of touching the tree itself.
    EXPECT_EQ(tree.offThread, 0);
    EXPECT_EQ(space.getLeaf(L"T2")->getCanonicalDataType(), VT_I1);
    EXPECT_TRUE(window.errors.empty());
    EXPECT_FALSE(window.progressVisible);
    EXPECT_EQ(window.progress.back(), 100);
    // Not started: it did not run before.
    EXPECT_FALSE(model.isSimulationRunning());
}

TEST_F(Series, stepsByTheRegistersOfItsEncoding)
{
    editor.addEmptyNode(L"N", false);
    TagFormat wide;
    // A 64-bit value fills four 16-bit registers, so the three tags lie at 100, 104 and 108.
    wide.value.encoding = ferrox::modbus::Encoding::float64;
    editor.addTagSeries(L"D", VT_R8, 3, 1, 4, 100, wide);
    waitForSeries();
    TagFormat text;
    text.value.encoding = ferrox::modbus::Encoding::text;
    // For text the length is the step in registers: S1 at 0, S2 at 10.
    text.value.length = 10;
    editor.addTagSeries(L"S", VT_BSTR, 2, 1, 3, 0, text);
    waitForSeries();
    // A coil is one bit whatever the format; the last of these runs past 65535 and is refused.
    TagFormat scaled;
    scaled.value.scaling = ferrox::modbus::Scaling{0, 1, 0, 10, false};
    editor.addTagSeries(L"C", VT_R8, 2, 1, 1, 7, scaled);
    waitForSeries();
    TagFormat last;
    // Two registers per value: L1 takes 65533 and 65534. L2 would start at 65535 and need 65536 as
    // well, so it is refused with the detail text below.
    last.value.encoding = ferrox::modbus::Encoding::int32;
    editor.addTagSeries(L"L", VT_I4, 2, 1, 3, 65533, last);
    waitForSeries();
    EXPECT_EQ(addresses(), (std::vector<std::int32_t>{100, 104, 108, 0, 10, 7, 8, 65533}));
    EXPECT_EQ(window.details, (std::vector<std::wstring>{L"The value's registers run past address 65535."}));
    EXPECT_EQ(space.getLeaf(L"N.S2")->getCanonicalDataType(), VT_BSTR);
}

TEST_F(Series, aFailingMiddleNameDoesNotStopIt)
{
    editor.addEmptyNode(L"N", false);
    // Occupies N.T2 before the series gets there, with address 55 to tell it from a tag the series
    // made.
    editor.addTag(L"T2", 3, i4(0), 0, 4, 55, 0);
    editor.addTagSeries(L"T", 3, 3, 1, 3, 100);
    waitForSeries();
    EXPECT_EQ(ids(), (Ids{L"N", L"N.T2", L"N.T1", L"N.T3"}));
    // The refused T2 still uses up its address 101, so T3 lands on 102 and number and address stay
    // in step.
    EXPECT_EQ(addresses(), (std::vector<std::int32_t>{55, 100, 102}));
    EXPECT_EQ(window.errors, std::vector<int>{-6});
    EXPECT_EQ(tree.dump(), L"N/1\n T2/2\n T1/3\n T3/3\n");
}

TEST_F(Series, progressMovesInProportionAndANonPositiveRangeAddsNothing)
{
    editor.addTagSeries(L"S", 3, 150, 0, 3, 0);
    waitForSeries();
    EXPECT_EQ(model.recordCount(), 150u);
    // After the leading 0, entry k is (k - 1) * 100 / 150, rounded down: entry 76 gives 7500 / 150
    // = 50, and entry 150 gives 14900 / 150 = 99. Only the closing entry reaches 100.
    ASSERT_EQ(window.progress.size(), 152u); // 0, one per tag, 100
    EXPECT_EQ(window.progress[1], 0);
    EXPECT_EQ(window.progress[76], 50);
    EXPECT_EQ(window.progress[150], 99);
    EXPECT_TRUE(std::is_sorted(window.progress.begin(), window.progress.end()));

    // Emptied so that the last check sees only the two refused calls. They answer -1 before any
    // progress is reported.
    window.progress.clear();
    editor.addTagSeries(L"Z", 3, 3, -3, 3, 0);
    editor.addTagSeries(L"Z", 3, 0, -1, 3, 0);
    waitForSeries();
    EXPECT_EQ(window.errors, (std::vector<int>{-1, -1}));
    EXPECT_EQ(model.recordCount(), 150u);
    EXPECT_TRUE(window.progress.empty());
}

// Operations that stop the simulation may overlap: it runs again once the last of them ends,
// and only if it ran before.
TEST_F(Series, overlappingPausesLeaveTheSimulationAsItWas)
{
    const std::wstring oneTag = L"<tag name=\"L\" type=\"3\" register=\"3\" address=\"0\">\r\n";
    struct Case {
        const char* what;
        // Gets the fixture as an argument, so the table entries can reach the editor without
        // capturing this.
        std::function<void(Series&)> during; // while a series runs
    };
    const Case cases[] = {
        {"a second series", [](Series& t) { t.editor.addTagSeries(L"B", 3, 2000, 0, 3, 0); }},
        {"an added tag", [](Series& t) { t.editor.addTag(L"One", 3, i4(0), 0, 3, 0, 0); }},
        {"a load", [&](Series& t) {
             // The reader gets a span, which does not own the bytes, so the vector has to live
             // until loadConfiguration returns.
             std::vector<std::uint8_t> bytes;
             ferrox::config::koc::appendUtf16le(bytes, oneTag);
             ferrox::config::koc::LineReader reader{std::span<const std::uint8_t>(bytes)};
             t.editor.loadConfiguration(reader);
         }},
    };
    for (const bool running : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (running ? ", running before" : ", stopped before"));
            // The rounds share one model, and an earlier round may have left the simulation
            // running. Each one starts from a stopped state.
            model.stopThreads();
            selectRoot();
            // Named after the record count, so that a round does not ask for the name of the one
            // before.
            const std::wstring node = L"N" + std::to_wstring(model.recordCount());
            editor.addEmptyNode(node, false);
            if (running)
                model.toggleSimulation(false);
            ASSERT_EQ(model.isSimulationRunning(), running);
            // Long enough that the second operation falls inside it. The assertions before and
            // after that operation make the test fail, not pass unnoticed, when the two did not
            // overlap.
            editor.addTagSeries(L"A", 3, 20000, 0, 3, 0);
            ASSERT_TRUE(editor.isSeriesRunning());
            c.during(*this);
            ASSERT_TRUE(editor.isSeriesRunning()) << "the series ended too soon to overlap";
            waitForSeries();
            // A load reads a tag line: the simulation then starts as at any load.
            EXPECT_EQ(model.isSimulationRunning(), running || std::string(c.what) == "a load");
        }
    }
}

TEST_F(Series, aNodeDeletedDuringTheSeriesLeavesNoStrayItems)
{
    const Item n = editor.addEmptyNode(L"N", false);
    // Long enough to be under way when the node goes, however fast the machine; its addresses
    // stay within 65535.
    editor.addTagSeries(L"T", 3, 60000, 0, 3, 0);
    // The count includes N itself, so at least 19 tags exist when the node is deleted.
    while (model.recordCount() < 20)
        std::this_thread::yield();
    ASSERT_TRUE(editor.isSeriesRunning()) << "the series ended before its node went";
    tree.selectItem(n);
    editor.deleteSelected();
    waitForSeries();
    // Items the series posted are run in waitForSeries, when N has already gone. They must be
    // dropped, not put back into the tree.
    EXPECT_EQ(tree.dump(), L"");
    EXPECT_EQ(model.recordCount(), 0u);
    EXPECT_EQ(space.leafCount(), 0u);
    // The series stops at the first tag that finds no node, with one message.
    EXPECT_EQ(window.errors, std::vector<int>{resultInvalidParent});
    EXPECT_EQ(window.progress.back(), 100);
    EXPECT_FALSE(window.progressVisible);
}

// Walkers see whole states: a node deleted with its tags never shows with part of them gone,
// and its tags appear in the order they were added.
TEST_F(Config, walkersSeeConsistentPassesWhileNodesComeAndGo)
{
    // Tells the walkers to end. They only count faults; the test thread judges the counts after
    // they have been joined.
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<long> passes{0};
    auto walk = [&] {
        // Reused in each pass. The checks index from 0, so they rely on collectChildren replacing
        // the old contents.
        std::vector<RecordPtr> children;
        std::vector<tagTree> copies;
        while (!done) {
            const TableView v = model.view();
            for (const RecordPtr& r : v.records()) {
                if (r->isTag || r->parentId != L"")
                    continue;
                // Nodes and children come from the same view. A node may be seen with fewer than
                // ten tags while it is being filled, but child i must be T followed by i: a gap or
                // another order is a fault.
                v.collectChildren(r->itemId, children);
                for (std::size_t i = 0; i < children.size(); ++i)
                    if (children[i]->itemId != r->itemId + L".T" + std::to_wstring(i))
                        ++faults;
            }
            // The second way to read: copies taken from the model itself, not from the view above.
            // N0 may be absent at that moment; the empty list then passes.
            model.collectChildren(L"N0", copies);
            for (std::size_t i = 0; i < copies.size(); ++i)
                if (copies[i].itemId != L"N0.T" + std::to_wstring(i) || copies[i].address != int(i))
                    ++faults;
            ++passes;
        }
    };
    std::vector<std::jthread> walkers;
    for (int k = 0; k < 3; ++k)
        walkers.emplace_back(walk);
    for (int round = 0; round < 60; ++round) {
        for (int n = 0; n < 3; ++n) {
            const std::wstring node = L"N" + std::to_wstring(n);
            model.addEmptyNode(L"", node, false);
            for (int t = 0; t < 10; ++t)
                model.addTag(node, node + L".T" + std::to_wstring(t), 3, i4(0), 0, 3, t, 0);
        }
        for (int n = 0; n < 3; ++n)
            model.deleteItem(L"N" + std::to_wstring(n));
    }
    // Must come before clear(). The jthread destructor asks for a stop through its token and then
    // joins, but the walkers look only at done, so without this the join would never return.
    done = true;
    walkers.clear();
    EXPECT_EQ(faults, 0);
    // Without a finished pass, zero faults would prove nothing.
    EXPECT_GT(passes, 0);
    EXPECT_EQ(model.recordCount(), 0u);
}

} // namespace

namespace {

// Several Modbus RTU nodes on one line: one port object, opened once, closed with its last node.
struct SharedLine : Config {
    // Record order matters to the tests: Plant is 0, Plant.A 1, B 2, Plant.C 3 and Other 4.
    SharedLine()
    {
        EXPECT_EQ(model.addEmptyNode(L"", L"Plant", false), 0);
        EXPECT_EQ(model.addRtuNode(L"Plant", L"Plant.A", L"COM205", 9600, 1, false), 0);
        EXPECT_EQ(model.addRtuNode(L"", L"B", L"com205", 9600, 2, false), 0); // the same device name
        EXPECT_EQ(model.addRtuNode(L"Plant", L"Plant.C", L"COM205", 9600, 3, false), 0);
        EXPECT_EQ(model.addRtuNode(L"", L"Other", L"COM206", 19200, 1, false), 0);
    }
    // Gives null both for an id that is not in the table and for a record without a port.
    PortPtr portOf(std::wstring_view id) const
    {
        const TableView view = model.view();
        for (const RecordPtr& r : view.records())
            if (r->itemId == id)
                return r->port;
        return nullptr;
    }
    // A closed port is known by its empty name. The pointer must not be null.
    static bool isClosed(const PortPtr& p) { return p->getPortName().empty(); }
};

TEST_F(SharedLine, nodesOnOnePortHoldOnePortObject)
{
    const PortPtr line = portOf(L"Plant.A");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(portOf(L"B"), line);
    EXPECT_EQ(portOf(L"Plant.C"), line);
    EXPECT_NE(portOf(L"Other"), line);
    // The lookup ignores case as the additions do. A name no node uses gives null and opens
    // nothing.
    EXPECT_EQ(model.nodePort(L"Com205"), line);
    EXPECT_EQ(model.nodePort(L"COM207"), nullptr);
    EXPECT_EQ(model.nodePort(L""), nullptr);
    // Each node keeps its own unit.
    EXPECT_EQ(model.record(1)->slave, 1);
    EXPECT_EQ(model.record(2)->slave, 2);
}

TEST_F(SharedLine, anotherSpeedIsRefusedWithTheSpeedTheLineRunsAt)
{
    const std::size_t records = model.recordCount();
    EXPECT_EQ(model.addRtuNode(L"", L"D", L"COM205", 19200, 4, false), -7);
    EXPECT_EQ(model.recordCount(), records);
    EXPECT_FALSE(space.isExistBranch(L"D"));
    EXPECT_EQ(portOf(L"Plant.A")->getBaudRate(), 9600u); // the line is left as it runs

    // Through the window: the message names the port and its speed; a plain failure does not.
    const std::size_t before = tree.childItems(tree.rootItem()).size();
    // The text below names the port COM205, as the line was opened, not com205 as typed here.
    EXPECT_EQ(editor.addRtuNode(L"D", L"com205", 19200, 4, false), 0u);
    selectRoot();
    EXPECT_EQ(editor.addRtuNode(L"E", L"BAD2", 9600, 4, false), 0u);
    EXPECT_EQ(tree.childItems(tree.rootItem()).size(), before);
    EXPECT_EQ(window.errors, (std::vector<int>{-7, -7}));
    // Two failures but one detail: BAD2 could not be opened, and for that only the code -7 is
    // reported.
    ASSERT_EQ(window.details, (std::vector<std::wstring>{L"The port COM205 is already in use at 9600 baud."}));
    EXPECT_EQ(errorMessage(window.details[0]),
              L"An error has occurred. The port COM205 is already in use at 9600 baud.");

    // At the line's speed the window adds it to the line.
    selectRoot();
    EXPECT_NE(editor.addRtuNode(L"D", L"COM205", 9600, 4, false), 0u);
    EXPECT_EQ(portOf(L"D"), portOf(L"B"));
}

TEST_F(SharedLine, thePortClosesWithItsLastNode)
{
    const PortPtr line = portOf(L"B");
    // Plant.A and Plant.C still hold the line, so it has to stay open.
    model.deleteItem(L"B");
    EXPECT_FALSE(isClosed(line));
    // A node that goes with its parent, and one beside it on the same line.
    model.deleteItem(L"Plant");
    EXPECT_TRUE(isClosed(line));
    EXPECT_FALSE(isClosed(portOf(L"Other")));
    EXPECT_EQ(model.nodePort(L"COM205"), nullptr);

    // The port is free for a new line at another speed.
    EXPECT_EQ(model.addRtuNode(L"", L"New", L"COM205", 19200, 1, false), 0);
    // A new object, not the closed one opened again: the old pointer stays closed while the new
    // line runs at 19200.
    EXPECT_NE(portOf(L"New"), line);
    EXPECT_EQ(portOf(L"New")->getBaudRate(), 19200u);
}

TEST(SharedLinePort, isOpenedOnceAndClosedAtTheEnd)
{
    fxl::opc::address_space::AddressSpace space;
    space.finalConstruct(L".");
    int opens = 0;
    // Lives outside the inner block, so the port can still be examined after the model has been
    // destroyed.
    PortPtr line;
    {
        CServerTree model(std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{},
                          [&](const std::wstring& name, std::int32_t speed, std::uint32_t& error) {
                              ++opens;
                              return fakePort(name, speed, error);
                          });
        for (const wchar_t* id : {L"A", L"B", L"C"})
            ASSERT_EQ(model.addRtuNode(L"", id, L"COM205", 9600, 1, false), 0);
        EXPECT_EQ(opens, 1);
        line = model.record(0)->port;
        model.deleteItem(L"A");
        EXPECT_FALSE(line->getPortName().empty());
    }
    // B and C were never deleted, so it is the model's destructor that closed their port.
    EXPECT_TRUE(line->getPortName().empty());
}

// Modbus TCP nodes: one port object per IPv4 address and TCP port, each node with its own unit.
TEST_F(Config, tcpNodesShareAConnectionPerAddressAndPort)
{
    ASSERT_EQ(model.addTcpNode(L"", L"A", L"127.0.0.1", 502, 1, false), 0);
    // Each number is read as decimal and leading zeros do not count, so this shares the connection
    // of A.
    ASSERT_EQ(model.addTcpNode(L"", L"B", L"127.000.0.1", 502, 2, false), 0); // the same address
    ASSERT_EQ(model.addTcpNode(L"", L"C", L"127.0.0.1", 1502, 1, false), 0);
    ASSERT_EQ(model.addTcpNode(L"", L"D", L"127.0.0.2", 502, 1, false), 0);
    // The view keeps the four records as they are now. The lambda below can therefore still reach
    // the ports after A and B have been deleted from the model.
    const TableView view = model.view();
    ASSERT_EQ(view.size(), 4u);
    const auto port = [&](std::size_t i) { return view.records()[i]->port; };
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_NE(port(i), nullptr);
        EXPECT_EQ(port(i)->getProtocol(), 2);
        EXPECT_EQ(view.records()[i]->protocol, 2);
        EXPECT_FALSE(port(i)->isOpen()); // the polling connects, never the addition
    }
    EXPECT_EQ(port(0), port(1));
    EXPECT_NE(port(0), port(2));
    EXPECT_NE(port(0), port(3));
    EXPECT_EQ(view.records()[1]->slave, 2);
    EXPECT_EQ(model.tcpNodePort(L"127.0.0.1", 502), port(0));
    EXPECT_EQ(model.tcpNodePort(L"127.0.0.1", 503), nullptr);
    EXPECT_EQ(model.getProtocolText(L"B"), L"Modbus TCP");

    // The connection stays while a node uses it.
    model.deleteItem(L"A");
    EXPECT_EQ(port(0)->getIpAddress(), L"127.0.0.1");
    model.deleteItem(L"B");
    // The emptied address marks the closed connection, as the empty name does for a serial port.
    EXPECT_EQ(port(0)->getIpAddress(), L"");
}

TEST_F(Config, tcpAddressesAndPortsAreCheckedWithAClearText)
{
    struct Case {
        const wchar_t* ip;
        std::int32_t port;
        const wchar_t* detail; // null: added
    };
    // The ports 1 and 65535 are the ends of the accepted range, with 0 and 65536 just outside. A
    // host name and a leading space are refused too: the address must be four numbers and nothing
    // else.
    const Case cases[] = {
        {L"192.168.1.20", 502, nullptr},
        {L"10.0.0.1", 1, nullptr},
        {L"10.0.0.2", 65535, nullptr},
        {L"10.0.0.3", 0, L"The TCP port 0 is outside 1 to 65535."},
        {L"10.0.0.3", 65536, L"The TCP port 65536 is outside 1 to 65535."},
        {L"10.0.0.3", -502, L"The TCP port -502 is outside 1 to 65535."},
        {L"256.0.0.1", 502, L"The IP address \"256.0.0.1\" is not an IPv4 address (four numbers 0 to 255)."},
        {L"1.2.3", 502, L"The IP address \"1.2.3\" is not an IPv4 address (four numbers 0 to 255)."},
        {L"1.2.3.4.5", 502, L"The IP address \"1.2.3.4.5\" is not an IPv4 address (four numbers 0 to 255)."},
        {L"plc.local", 502, L"The IP address \"plc.local\" is not an IPv4 address (four numbers 0 to 255)."},
        {L" 1.2.3.4", 502, L"The IP address \" 1.2.3.4\" is not an IPv4 address (four numbers 0 to 255)."},
        {L"", 502, L"The IP address \"\" is not an IPv4 address (four numbers 0 to 255)."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ip << ":" << c.port);
        // An added node becomes the selected one, so without this the next node would be nested
        // below it.
        selectRoot();
        const std::size_t records = model.recordCount();
        const std::size_t details = window.details.size();
        // The counter gives each row a fresh name, so a refusal cannot come from a duplicate.
        const Item item = editor.addTcpNode(L"T" + std::to_wstring(n++), c.ip, c.port, 1, false);
        if (!c.detail) {
            EXPECT_NE(item, 0u);
            EXPECT_EQ(model.recordCount(), records + 1);
            continue;
        }
        EXPECT_EQ(item, 0u);
        EXPECT_EQ(model.recordCount(), records);
        // Exactly one new text per refusal, so back() below is the one for this row and not left
        // over from an earlier one.
        ASSERT_EQ(window.details.size(), details + 1);
        EXPECT_EQ(window.details.back(), c.detail);
        EXPECT_EQ(window.errors.back(), -7);
    }
}

} // namespace
