// A node is configuration, its port a state: nodes whose ports the system refuses now, and the
// settings of a running node changed in place.
#include "editor_fixture.h"

#include "ferrox/config/koc_file.h"
#include "ferrox/config/koc_line.h"
#include "idl/opc_constants.h"

#include <span>

namespace {

using namespace fixture;
using Item = TreeControl::Item;

// Nodes are added, edited, loaded and deleted either directly on the model or through the editor,
// whose fake tree and window record the images and messages a user would see. A port name starting
// with GONE fails to open with ERROR_FILE_NOT_FOUND, while the COM names used here open. The
// helpers fetch a node's port, tell whether it was closed, and run configuration text through a
// load and a save. Model calls return 0 for success, -7 for a refused port or setting and -4 for
// an id that is no node. The polling threads are not started here, so time-outs are fed in by
// hand.
struct NodePorts : Config {
    PortPtr portOf(std::wstring_view id) const
    {
        // An id without a record gives a null port, so callers can compare the result without a
        // check of their own.
        const RecordPtr r = model.nodeRecord(id);
        return r ? r->port : nullptr;
    }
    // A closed port is known by its empty name. The tests keep their own PortPtr, so they can
    // still ask it after its last node is gone.
    static bool isClosed(const PortPtr& p) { return p->getPortName().empty(); }
    std::uint16_t quality(const wchar_t* id) { return space.getLeaf(id)->getQuality(); }
    // The reader works on a span over the local vector, so the bytes must stay unchanged until
    // loadConfiguration returns.
    void load(std::wstring_view content)
    {
        std::vector<std::uint8_t> bytes;
        koc::appendUtf16le(bytes, content);
        koc::LineReader reader{std::span<const std::uint8_t>(bytes)};
        editor.loadConfiguration(reader);
    }
    std::wstring saved()
    {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The process id in the name keeps test processes running at the same time from writing to
        // one file.
        const std::wstring path =
            std::wstring(temp) + L"node_settings_" + std::to_wstring(::GetCurrentProcessId()) + L".koc";
        // ASSERT_TRUE needs a function returning void; this one returns the text, so a failed save
        // is only recorded and the reading goes on.
        EXPECT_TRUE(editor.saveConfiguration(path));
        std::wstring text;
        {
            // The inner block ends the file object's life before DeleteFileW is called on its
            // path.
            KocInputFile file(path);
            std::uint8_t buffer[4096];
            std::vector<std::uint8_t> bytes;
            // read fills at most 4096 bytes a call and returns 0 at the end, so a longer file is
            // gathered in several rounds.
            for (std::size_t n; (n = file.read(buffer)) != 0;)
                bytes.insert(bytes.end(), buffer, buffer + n);
            // Two bytes make one character, low byte first: 0x50 0x00 becomes 0x0050, 'P'. The
            // bound k + 1 keeps an odd last byte from being read as half a pair.
            for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
                text.push_back(static_cast<wchar_t>(bytes[k] | (bytes[k + 1] << 8)));
        }
        ::DeleteFileW(path.c_str());
        return text;
    }
};

TEST_F(NodePorts, aPortTheSystemRefusesIsRefusedOrKeptWithItsSettings)
{
    std::uint32_t error = 0;
    // A refusal must leave nothing behind: neither a record nor a branch in the address space,
    // only the system's error code.
    EXPECT_EQ(model.addRtuNode(L"", L"P", L"GONE7", 19200, 17, false, UnopenedPort::refuse, &error), -7);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(model.recordCount(), 0u);
    EXPECT_FALSE(space.isExistBranch(L"P"));

    // The same call with keep succeeds, yet still reports why the port did not open.
    ASSERT_EQ(model.addRtuNode(L"", L"P", L"GONE7", 19200, 17, false, UnopenedPort::keep, &error), 0);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    const PortPtr port = portOf(L"P");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getPortName(), L"GONE7");
    EXPECT_EQ(port->getBaudRate(), 19200u);
    EXPECT_EQ(model.nodeRecord(L"P")->slave, 17);
    EXPECT_TRUE(model.isKeptClosed(port.get()));
    EXPECT_EQ(model.lostPorts(), std::vector<std::wstring>{L"GONE7"});

    // Its tags have no device value until the port opens, whatever quality they were given.
    ASSERT_EQ(model.addTag(L"P", L"P.Pressure", VT_I4, i4(5), 192, 3, 1, 0), 0);
    // The tag was given 192, good in OPC, but its node's closed port overrides that.
    EXPECT_EQ(quality(L"P.Pressure"), OPC_QUALITY_BAD | OPC_QUALITY_COMM_FAILURE);
    // A second node on the same line joins the kept port; a port that opened gives good tags.
    ASSERT_EQ(model.addRtuNode(L"", L"Q", L"gone7", 19200, 18, false, UnopenedPort::refuse, &error), 0);
    // The variable still held ERROR_FILE_NOT_FOUND from the call for P, so 0 shows that joining a
    // port already in the model resets it, even under refuse.
    EXPECT_EQ(error, 0u);
    // GONE7 and gone7 are one port: names are compared without regard to case.
    EXPECT_EQ(portOf(L"Q"), port);
    ASSERT_EQ(model.addRtuNode(L"", L"R", L"COM201", 9600, 1, false), 0);
    ASSERT_EQ(model.addTag(L"R", L"R.T", VT_I4, i4(5), 192, 3, 1, 0), 0);
    EXPECT_EQ(quality(L"R.T"), 192);

    model.deleteItem(L"P");
    // Q still holds the port after P is deleted; it closes with its last node, and its entry among
    // the kept ports goes with it.
    EXPECT_FALSE(isClosed(port));
    model.deleteItem(L"Q");
    EXPECT_TRUE(isClosed(port));
    EXPECT_FALSE(model.isKeptClosed(port.get()));
}

TEST_F(NodePorts, aLoadKeepsNodesWhosePortsAreGoneAndNamesThemInOneMessage)
{
    // Pump1 and Pump2 share a missing port and Line has one that opens, so a single load shows
    // both outcomes side by side.
    const std::wstring file =
        L"<node name=\"Pump1\" protocol=\"1\" port=\"GONE7\" speed=\"19200\" slave=\"17\" simulate=\"0\">\r\n"
        L"\t<tag name=\"Pump1.Pressure\" type=\"3\" register=\"3\" address=\"1\">\r\n"
        L"\t<tag name=\"Pump1.Flow\" type=\"3\" register=\"3\" address=\"2\">\r\n"
        L"</node>\r\n"
        L"<node name=\"Pump2\" protocol=\"1\" port=\"GONE7\" speed=\"19200\" slave=\"18\" simulate=\"0\">\r\n"
        L"\t<tag name=\"Pump2.Pressure\" type=\"3\" register=\"3\" address=\"1\">\r\n"
        L"</node>\r\n"
        L"<node name=\"Line\" protocol=\"1\" port=\"COM201\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n"
        L"</node>\r\n";
    load(file);

    // Every item keeps its id; nothing moved to the root.
    EXPECT_EQ(tree.dump(), L"Pump1/4\n Pressure/3\n Flow/3\nPump2/4\n Pressure/3\nLine/1\n");
    EXPECT_TRUE(space.isExistLeaf(L"Pump1.Pressure"));
    // A tag at the root under its bare name would mean that its node had been dropped while the
    // tag was still added.
    EXPECT_FALSE(space.isExistLeaf(L"Pressure"));
    EXPECT_EQ(quality(L"Pump1.Flow"), OPC_QUALITY_BAD | OPC_QUALITY_COMM_FAILURE);
    // A port that is away is no load error: it goes into the one notice, which covers both pumps.
    EXPECT_TRUE(window.errors.empty());
    ASSERT_EQ(window.notices.size(), 1u);
    const std::wstring& notice = window.notices[0];
    // The first part ends after the colon and space, where the system's reason follows; that text
    // depends on the system's language and is left open.
    for (const wchar_t* part : {L"Pump1: The port GONE7 cannot be opened: ", L"Pump2: The port GONE7"})
        EXPECT_NE(notice.find(part), std::wstring::npos) << notice;
    EXPECT_EQ(notice.find(L"Line:"), std::wstring::npos) << notice;

    // A save writes the file as it was read.
    EXPECT_EQ(saved(), file);
}

TEST_F(NodePorts, anAdditionNamesThePortAndTheSystemsReasonOrLeavesThemToTheCaller)
{
    EXPECT_EQ(editor.addRtuNode(L"P", L"GONE7", 9600, 1, false), 0u);
    ASSERT_EQ(window.details.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(window.details[0].rfind(L"The port GONE7 cannot be opened: ", 0), 0u) << window.details[0];
    // Being longer than the prefix shows that a reason follows, without fixing its wording.
    EXPECT_GT(window.details[0].size(), std::wstring_view(L"The port GONE7 cannot be opened: ").size());

    // The editor adds below the selected item, so the root is selected again before each addition
    // meant for the top level.
    selectRoot();
    std::uint32_t error = 0;
    // With an error pointer the caller gets the code and does the telling; the window stays
    // silent.
    EXPECT_EQ(editor.addRtuNode(L"P", L"GONE7", 9600, 1, false, UnopenedPort::refuse, &error), 0u);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(window.details.size(), 1u); // no second message
    EXPECT_EQ(tree.dump(), L"");

    selectRoot();
    const Item kept = editor.addRtuNode(L"P", L"GONE7", 9600, 1, false, UnopenedPort::keep);
    ASSERT_NE(kept, 0u);
    EXPECT_EQ(tree.image(kept), imagePortUnavailable);
    EXPECT_TRUE(window.notices.empty());
}

TEST_F(NodePorts, theTreeShowsEachPortsStateAsItIsNow)
{
    selectRoot();
    const Item kept = editor.addRtuNode(L"P", L"GONE7", 9600, 1, false, UnopenedPort::keep);
    selectRoot();
    const Item empty = editor.addEmptyNode(L"E", false);
    ASSERT_NE(kept, 0u);
    // A refresh works the images out anew: the kept port must still show as unavailable, and a
    // node without a port as a plain node.
    editor.refreshNodeImages();
    EXPECT_EQ(tree.image(kept), imagePortUnavailable);
    EXPECT_EQ(tree.image(empty), imageNode);
    // The node moves to a port that is there: its image follows at once.
    ASSERT_TRUE(editor.editRtuNode(kept, L"COM201", 9600, 1, false));
    EXPECT_EQ(tree.image(kept), imageNode);
    ASSERT_TRUE(editor.editEmptyNode(empty, true));
    EXPECT_EQ(tree.image(empty), imageNode);
}

TEST_F(NodePorts, aPortThatIsAwayShowsBeforeADeviceSetAside)
{
    // The rule {2, 10} sets a node aside after two time-outs in a row, for ten seconds.
    const Item meter = editor.addTcpNode(L"Meter", L"10.0.0.5", 502, 1, false, ferrox::modbus::SetAsideRule{2, 10});
    selectRoot();
    const Item pump = editor.addRtuNode(L"Pump", L"GONE7", 9600, 1, false, ferrox::modbus::SetAsideRule{2, 10},
                                        UnopenedPort::keep);
    ASSERT_NE(meter, 0u);
    ASSERT_NE(pump, 0u);
    // Two time-outs, just the rule's count, go straight into the node's diagnostics, so no device
    // or thread is needed.
    const auto timeOut = [&](const wchar_t* id) {
        for (int i = 0; i < 2; ++i)
            model.nodeDiagnostics(id)->setAside.timedOut(std::chrono::steady_clock::now());
    };
    timeOut(L"Meter");
    timeOut(L"Pump");
    editor.refreshNodeImages();
    EXPECT_EQ(tree.image(meter), imageNodeSetAside);
    // Pump is set aside as well, but its missing port takes precedence in the image.
    EXPECT_EQ(tree.image(pump), imagePortUnavailable);
    // An answer lifts the set-aside, so Meter's image goes back to normal while Pump's still
    // depends on its port.
    model.nodeDiagnostics(L"Meter")->setAside.answered();
    editor.refreshNodeImages();
    EXPECT_EQ(tree.image(meter), imageNode);
    EXPECT_EQ(tree.image(pump), imagePortUnavailable);
}

TEST_F(NodePorts, aRunningNodeTakesNewSettingsAndKeepsItsTags)
{
    ASSERT_EQ(model.addRtuNode(L"", L"A", L"COM205", 9600, 1, false), 0);
    ASSERT_EQ(model.addRtuNode(L"", L"B", L"COM205", 9600, 2, false), 0);
    ASSERT_EQ(model.addRtuNode(L"", L"C", L"COM206", 9600, 3, false), 0);
    ASSERT_EQ(model.addTag(L"C", L"C.T", VT_I4, i4(5), 192, 3, 1, 0), 0);
    // Both ports are held here so that, after the edits, the shared one can be compared and the
    // abandoned one checked for closing.
    const PortPtr line = portOf(L"A");
    const PortPtr alone = portOf(L"C");

    // One edit and the result it must return; the text in what names the row when an expectation
    // fails.
    struct Case {
        const wchar_t* what;
        const wchar_t* id;
        const wchar_t* port;
        std::int32_t speed;
        std::int32_t slave;
        int result;
    };
    // The rows run in order on the same nodes, so each starts from what the earlier ones left. C
    // first goes to 19200 on COM206, is then refused on COM205, which A and B hold at 9600, and
    // moves to COM207; the refusal of BAD1 must leave it there.
    const Case cases[] = {
        {L"another unit on the same line", L"A", L"COM205", 9600, 7, 0},
        {L"a shared line at another speed", L"A", L"com205", 19200, 7, -7},
        {L"no such node", L"X", L"COM205", 9600, 1, -4},
        {L"a tag is no node", L"C.T", L"COM205", 9600, 1, -4},
        {L"a line alone at another speed", L"C", L"COM206", 19200, 3, 0},
        {L"onto a line another node holds at its speed", L"C", L"COM205", 19200, 3, -7},
        {L"onto a port nobody holds", L"C", L"COM207", 19200, 4, 0},
        {L"a port that cannot be had", L"C", L"BAD1", 9600, 4, -7},
    };
    for (const Case& c : cases) {
        const RecordPtr before = model.nodeRecord(c.id);
        EXPECT_EQ(model.editRtuNode(c.id, c.port, c.speed, c.slave, false), c.result) << c.what;
        if (c.result != 0) {
            // After a refusal the record must be the very same object. For an id that does not
            // exist both pointers are null, which also compares equal.
            EXPECT_EQ(model.nodeRecord(c.id), before) << c.what;
            continue;
        }
        const RecordPtr after = model.nodeRecord(c.id);
        ASSERT_NE(after, nullptr) << c.what;
        EXPECT_EQ(after->slave, c.slave) << c.what;
        EXPECT_EQ(after->port->getBaudRate(), static_cast<std::uint32_t>(c.speed)) << c.what;
    }
    EXPECT_EQ(portOf(L"A"), line); // the shared line stays one port
    // The refused change to 19200 must not have touched the speed that B relies on.
    EXPECT_EQ(line->getBaudRate(), 9600u);
    // C left its own port, which closed with it; its tag is still there, below it.
    EXPECT_TRUE(isClosed(alone));
    EXPECT_EQ(portOf(L"C")->getPortName(), L"COM207");
    EXPECT_TRUE(space.isExistLeaf(L"C.T"));
    // The tag still reports protocol 1, that of its RTU node, after the node changed ports.
    EXPECT_EQ(model.getProtocol(L"C.T"), 1);
    // The protocol stays what it is.
    EXPECT_EQ(model.editTcpNode(L"C", L"10.0.0.1", 502, 1, false), -7);
    EXPECT_EQ(model.editEmptyNode(L"C", false), -7);
}

TEST_F(NodePorts, aTcpNodeKeepsItsConnectionWhenOnlyItsUnitChanges)
{
    ASSERT_EQ(model.addTcpNode(L"", L"M", L"10.0.0.5", 502, 1, false), 0);
    const PortPtr connection = portOf(L"M");
    ASSERT_EQ(model.editTcpNode(L"M", L"10.000.0.5", 502, 9, true), 0);
    EXPECT_EQ(portOf(L"M"), connection);
    EXPECT_EQ(model.nodeRecord(L"M")->slave, 9);
    EXPECT_EQ(model.nodeRecord(L"M")->simulate, 1);
    // An address of three parts is refused.
    EXPECT_EQ(model.editTcpNode(L"M", L"10.0.0", 502, 9, true), -7);
    ASSERT_EQ(model.editTcpNode(L"M", L"10.0.0.6", 1502, 9, false), 0);
    // Another address or TCP port means another connection, so the old object must not be reused.
    EXPECT_NE(portOf(L"M"), connection);
    EXPECT_EQ(portOf(L"M")->getTcpPort(), 1502);
}

TEST_F(NodePorts, anEditThroughTheWindowCountsAsAChangeAndShowsARefusal)
{
    const Item a = editor.addRtuNode(L"A", L"COM205", 9600, 1, false);
    selectRoot();
    ASSERT_NE(editor.addRtuNode(L"B", L"COM205", 9600, 2, false), 0u);
    // The two additions count as changes themselves; clearing the flag leaves it to the edits
    // below.
    editor.setModified(false);

    // B holds COM205 at 9600, so A cannot take the line to 19200. The refusal brings one message
    // and leaves the configuration unmodified.
    EXPECT_FALSE(editor.editRtuNode(a, L"COM205", 19200, 1, false));
    ASSERT_EQ(window.details.size(), 1u);
    EXPECT_EQ(window.details[0], L"The port COM205 is already in use at 9600 baud.");
    EXPECT_FALSE(editor.isModified());

    std::uint32_t error = 0;
    EXPECT_FALSE(editor.editRtuNode(a, L"GONE3", 9600, 1, false, UnopenedPort::refuse, &error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(window.details.size(), 1u);
    // With keep, A leaves the line it shares with B for a port that is not there, and the image
    // follows without a refresh.
    ASSERT_TRUE(editor.editRtuNode(a, L"GONE3", 9600, 1, false, UnopenedPort::keep));
    EXPECT_EQ(tree.image(a), imagePortUnavailable);
    EXPECT_TRUE(editor.isModified());
    EXPECT_EQ(model.tagCountBelow(L"A"), 0u);
}

TEST_F(NodePorts, tagsBelowANodeAreCountedAtEveryDepth)
{
    ASSERT_EQ(model.addEmptyNode(L"", L"N", false), 0);
    ASSERT_EQ(model.addEmptyNode(L"N", L"N.Sub", false), 0);
    // NX starts with the same letter as N but is not below it. A count by bare prefix would give 4
    // for N instead of the 3 from N.a, N.b and N.Sub.c.
    ASSERT_EQ(model.addEmptyNode(L"", L"NX", false), 0);
    for (const wchar_t* id : {L"N.a", L"N.b"})
        ASSERT_EQ(model.addTag(L"N", id, VT_I4, i4(0), 0, 3, 0, 0), 0);
    ASSERT_EQ(model.addTag(L"N.Sub", L"N.Sub.c", VT_I4, i4(0), 0, 3, 0, 0), 0);
    ASSERT_EQ(model.addTag(L"NX", L"NX.d", VT_I4, i4(0), 0, 3, 0, 0), 0);
    EXPECT_EQ(model.tagCountBelow(L"N"), 3u);
    EXPECT_EQ(model.tagCountBelow(L"N.Sub"), 1u);
    EXPECT_EQ(model.tagCountBelow(L"NX"), 1u);
}

} // namespace
