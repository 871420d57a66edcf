/*
 * Checks that a configuration keeps its meaning on the way to a .koc file and back, and that
 * damaged or refused input is reported while the rest still loads. Most round trips build a tree
 * through the editor of one Rig, save it into a Folder, open it in a second Rig and compare
 * describe(), the tree dump or the raw bytes. Tests of the reader alone skip the disk: text
 * becomes UTF-16LE bytes, a LineReader walks them and loadConfiguration turns the lines into
 * records. New nodes and tags go where the tree's selection stands, so the order of add and select
 * calls decides the shape of what is built.
 */
#include "editor_fixture.h"

#include "ferrox/config/koc_file.h"
#include "ferrox/config/koc_line.h"
#include "ferrox/acquisition/tag_value.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

#include <windows.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace {

using namespace fixture;
using Bytes = std::vector<std::uint8_t>;
using Item = TreeControl::Item;

// A folder of its own under the temporary folder, removed with its files.
struct Folder {
    // The process id keeps test runs that go on side by side apart, and the counter does the same
    // for several folders in one run. GetTempPathW returns its path with a closing backslash, so
    // none is added before the name.
    Folder()
    {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        path = std::wstring(temp) + L"koc_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
               std::to_wstring(counter++);
        ::CreateDirectoryW(path.c_str(), nullptr);
    }
    // Deletes files but does not descend into subfolders. DeleteFileW also gets the entries "."
    // and "..", where it fails without effect. RemoveDirectoryW works only on an empty folder, so
    // a file still held open here would leave the folder behind.
    ~Folder()
    {
        WIN32_FIND_DATAW data;
        const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do
                ::DeleteFileW((path + L"\\" + data.cFileName).c_str());
            while (::FindNextFileW(find, &data));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(path.c_str());
    }
    std::wstring file(const wchar_t* name) const { return path + L"\\" + name; }
    // Leaves out names that begin with a dot, which removes "." and ".." from the list. The order
    // is the one the file system gives, so callers compare either the count or a list of one name.
    std::vector<std::wstring> names() const
    {
        std::vector<std::wstring> out;
        WIN32_FIND_DATAW data;
        const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            // FindFirstFileW already delivers the first entry, hence a loop that tests at its end.
            do
                if (data.cFileName[0] != L'.')
                    out.push_back(data.cFileName);
            while (::FindNextFileW(find, &data));
            ::FindClose(find);
        }
        return out;
    }
    static inline int counter = 0;
    std::wstring path;
};

Bytes readBytes(const std::wstring& path)
{
    // Reads through the program's own input class, 4096 bytes at a time, until read returns 0. An
    // empty file gives an empty vector.
    Bytes out;
    ferrox::config::KocInputFile f(path);
    std::uint8_t buffer[4096];
    for (std::size_t n; (n = f.read(buffer)) != 0;)
        out.insert(out.end(), buffer, buffer + n);
    return out;
}

void writeBytes(const std::wstring& path, const Bytes& bytes)
{
    // CREATE_ALWAYS empties a file that is already there, and share mode 0 keeps others out until
    // the handle is closed. The function returns void because ASSERT_NE needs that; a failed
    // assertion leaves this function only, not the test that called it.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(h);
}

Bytes utf16(std::wstring_view text)
{
    // Adds no byte-order mark: the bytes are the code units of the text and nothing else, the same
    // form the writer is expected to produce.
    Bytes b;
    koc::appendUtf16le(b, text);
    return b;
}

std::wstring text(const Bytes& b)
{
    // Joins the bytes low one first, so B3 00 becomes the single unit 0x00B3. The condition i + 1
    // < size drops an odd last byte and also holds for an empty vector, where size - 1 would wrap
    // around.
    std::wstring s;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        s.push_back(static_cast<wchar_t>(b[i] | (b[i + 1] << 8)));
    return s;
}

// One configuration, its tree, window and editor.
struct Rig {
    // Like the Config fixture but with no simulation body, and a plain struct, so that one test
    // can hold two independent configurations and compare them. The space is declared before the
    // model that refers to it and so is destroyed after it.
    Rig() { space.finalConstruct(L"."); }
    fxl::opc::address_space::AddressSpace space;
    CServerTree model{std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{}, fakePort};
    FakeTree tree;
    FakeWindow window;
    ConfigEditor editor{model, tree, window};

    void load(std::wstring_view content)
    {
        // The reader gets only a span, so the bytes must stay in a local that lives until loading
        // is over.
        const Bytes bytes = utf16(content);
        koc::LineReader reader{std::span<const std::uint8_t>(bytes)};
        editor.loadConfiguration(reader);
    }
    // Everything a record and its leaf say, one line each.
    std::wstring describe() const
    {
        // Two configurations count as equal in these tests when this text matches. It leaves out
        // the value format of a tag (encoding, scaling, units), so a test about those has to
        // compare the formats itself.
        std::wostringstream out;
        const TableView view = model.view();
        for (const RecordPtr& r : view.records()) {
            out << r->itemId << L" in '" << r->parentId << L"' tag=" << r->isTag << L" sim=" << r->simulate
                << L" w=" << r->writable << L" p=" << r->protocol << L" o=" << r->objectType << L" s=" << r->slave
                << L" a=" << r->address;
            if (r->port && r->port->getProtocol() == ferrox::modbus::protocolTcp)
                out << L" ip=" << r->port->getIpAddress() << L":" << r->port->getTcpPort();
            else if (r->port)
                out << L" port=" << r->port->getPortName() << L"@" << r->port->getBaudRate();
            if (r->isTag) {
                // Counts on a leaf being present in the address space for each tag record; a
                // record without one would crash here and not merely differ.
                const auto leaf = space.getLeaf(r->itemId);
                out << L" type=" << leaf->getCanonicalDataType() << L" q=" << leaf->getQuality()
                    << L" stale=" << leaf->getStaleTimeout();
            }
            out << L"\n";
        }
        return out.str();
    }
};

// Builds a configuration of every kind of node and tag through the window.
void buildEverything(Rig& s)
{
    // A new node becomes the selected one, and adding a tag keeps the place. Temp therefore lands
    // in Line2, Sub beside it, X inside Sub, and Deep inside Sub as well. Each later selectItem
    // call moves the place explicitly.
    ConfigEditor& e = s.editor;
    const VARIANT zero = i4(0);
    const Item rtu = e.addRtuNode(L"Line2", L"COM203", 9600, 1, false);
    ASSERT_NE(rtu, 0u);
    e.addTag(L"Temp", VT_R4, zero, 0, 3, 0, 0);
    const Item sub = e.addEmptyNode(L"Sub", true);
    e.addTag(L"X", VT_I4, zero, 0, 4, 10, 0);
    e.addRtuNode(L"Deep", L"COM204", 115200, 247, true);
    // Puts tags near the top of the address range with the type and the object number in their
    // names. VT_R4 is 4, so the pair with object 3 becomes t4_3 at address 65532; the last pair,
    // with object 0, sits at 65535.
    for (const auto& [type, object] : {std::pair{VT_I1, 1}, {VT_I4, 2}, {VT_R4, 3}, {VT_R8, 4}, {VT_BSTR, 3}, {VT_I4, 0}})
        e.addTag(L"t" + std::to_wstring(type) + L"_" + std::to_wstring(object), static_cast<VARTYPE>(type), zero, 0,
                 object, 65535 - object, 0);
    s.tree.selectItem(sub);
    // These names contain text that a reader searching carelessly would take for an attribute
    // name, the end of a node or the start of one. They must stay ordinary characters inside a
    // quoted value.
    e.addTag(L"mytype", VT_R8, zero, 0, 2, 3, 0);
    e.addTag(L"a</node>b", VT_I4, zero, 0, 3, 4, 0);
    e.addTag(L"x<node y", VT_I4, zero, 0, 3, 5, 0);
    s.tree.selectItem(rtu);
    // Goes into Line2 after its child node Sub, so the file has a tag that follows a nested node's
    // end, and its address of -1 shows that a sign survives the trip.
    e.addTag(L"After", VT_I1, zero, 0, 1, -1, 0);
    s.tree.selectItem(s.tree.rootItem());
    e.addEmptyNode(L"Empty", false);
    s.tree.selectItem(s.tree.rootItem());
    // Modbus TCP: the default port, another port, and a second unit behind the same gateway.
    ASSERT_NE(e.addTcpNode(L"Gateway", L"127.0.0.1", 502, 3, false), 0u);
    e.addTag(L"G", VT_I4, zero, 0, 3, 7, 0);
    s.tree.selectItem(s.tree.rootItem());
    ASSERT_NE(e.addTcpNode(L"Unit4", L"127.0.0.1", 502, 4, true), 0u);
    s.tree.selectItem(s.tree.rootItem());
    ASSERT_NE(e.addTcpNode(L"Other", L"10.0.0.2", 1502, 1, false), 0u);
    s.tree.selectItem(s.tree.rootItem());
    e.addTag(L"Top", VT_I1, zero, 0, 1, 5, 0);
    // Without this check a refused node would be missing from both sides of a comparison, and the
    // round trip would pass while testing less than it seems to.
    ASSERT_TRUE(s.window.errors.empty());
}

TEST(KocFile, writeThenReadGivesTheSameTree)
{
    Folder folder;
    Rig first;
    buildEverything(first);
    const std::wstring path = folder.file(L"all.koc");
    // A successful save clears the modified mark, as the next check shows; a configuration that
    // was only opened still counts as modified further down.
    ASSERT_TRUE(first.editor.saveConfiguration(path));
    EXPECT_FALSE(first.editor.isModified());

    Rig second;
    ASSERT_TRUE(second.editor.openConfiguration(path));
    EXPECT_TRUE(second.window.errors.empty());
    EXPECT_EQ(second.window.invalidArguments, 0);
    EXPECT_EQ(second.tree.dump(), first.tree.dump());
    // Tags read back with quality 64 and no stale time-out, as the file carries neither.
    EXPECT_EQ(second.describe(), first.describe());
    EXPECT_TRUE(second.editor.isModified());
    // FakeWindow starts with openEnabled true, so false here proves that loading switched the
    // command off. The single redraw shows that the tree is redrawn once for the whole file and
    // not once per item.
    EXPECT_FALSE(second.window.openEnabled);
    EXPECT_EQ(second.tree.redraws, 1);

    const std::wstring again = folder.file(L"again.koc");
    ASSERT_TRUE(second.editor.saveConfiguration(again));
    // Saving what was read must give the same bytes. This catches differences that describe() does
    // not print, such as spacing or the order of attributes.
    EXPECT_EQ(readBytes(again), readBytes(path));
    EXPECT_EQ(folder.names().size(), 2u); // no new file left beside them
}

// A name or port that ends in " key=" puts ` key="` inside a quoted value of its line.
TEST(KocFile, namesThatLookLikeAttributesReadBack)
{
    Folder folder;
    const VARIANT zero = i4(0);
    // Goes through the attribute names one by one, each with a fresh pair of rigs, so that a
    // failure names the key that caused it.
    for (const wchar_t* key : {L"name", L"protocol", L"port", L"speed", L"ip", L"slave", L"simulate", L"type",
                               L"register", L"address", L"value", L"lifetime", L"quality"}) {
        // With the key slave, the node's line starts name="Line slave=" protocol="1". A plain
        // search for slave=" after a space finds the end of the name first and would read "
        // protocol=" as the slave number.
        const std::wstring k = std::wstring(L" ") + key + L"=";
        Rig first;
        ConfigEditor& e = first.editor;
        ASSERT_NE(e.addRtuNode(L"Line" + k, L"COM205" + k, 19200, 3, true), 0u) << key;
        e.addTag(L"Pump" + k, VT_R8, zero, 0, 4, 9, 0);
        e.addEmptyNode(L"Sub" + k, false);
        // This name is nothing but the key, so it begins with a space directly after the opening
        // quote; the next one holds the key twice, in the middle and at the end.
        e.addTag(k, VT_BSTR, zero, 0, 3, 2, 0);
        e.addTag(L"a" + k + L"b" + k, VT_I1, zero, 0, 1, 65535, 0);
        first.tree.selectItem(first.tree.rootItem());
        e.addTag(L"Top" + k, VT_I4, zero, 0, 2, 1, 0);
        ASSERT_TRUE(first.window.errors.empty()) << key;
        const std::wstring path = folder.file((std::wstring(key) + L".koc").c_str());
        ASSERT_TRUE(e.saveConfiguration(path)) << key;

        Rig second;
        ASSERT_TRUE(second.editor.openConfiguration(path)) << key;
        EXPECT_TRUE(second.window.errors.empty()) << key;
        EXPECT_EQ(second.tree.dump(), first.tree.dump()) << key;
        EXPECT_EQ(second.describe(), first.describe()) << key;
    }
}

TEST(KocFile, aSharedLineIsSavedNodeByNodeAndLoadsAsOneLine)
{
    Folder folder;
    const std::wstring path = folder.file(L"line.koc");
    // Three nodes share COM205 at 9600 baud with the slave numbers 1, 2 and 3, one of them nested.
    // The text is already in the writer's own form, so it can be compared with the saved file as
    // it stands.
    const std::wstring file =
        L"<node name=\"A\" protocol=\"1\" port=\"COM205\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n"
        L"\t<tag name=\"A.x\" type=\"3\" register=\"3\" address=\"0\">\r\n"
        L"</node>\r\n"
        L"<node name=\"B\" protocol=\"1\" port=\"COM205\" speed=\"9600\" slave=\"2\" simulate=\"0\">\r\n"
        L"\t<node name=\"B.C\" protocol=\"1\" port=\"COM205\" speed=\"9600\" slave=\"3\" simulate=\"0\">\r\n"
        L"\t</node>\r\n"
        L"</node>\r\n";
    // A port has one speed for its users, so a fourth node asking for 19200 on COM205 is refused
    // with -7. Its lines must not show up in the saved file.
    const std::wstring refused =
        L"<node name=\"D\" protocol=\"1\" port=\"COM205\" speed=\"19200\" slave=\"4\" simulate=\"0\">\r\n"
        L"</node>\r\n";
    Rig first;
    first.load(file + refused);
    EXPECT_EQ(first.window.errors, (std::vector<int>{-7}));
    EXPECT_EQ(first.window.details, (std::vector<std::wstring>{L"The port COM205 is already in use at 9600 baud."}));
    ASSERT_TRUE(first.editor.saveConfiguration(path));
    EXPECT_EQ(text(readBytes(path)), file); // every node line keeps its port and speed

    Rig second;
    ASSERT_TRUE(second.editor.openConfiguration(path));
    EXPECT_TRUE(second.window.errors.empty());
    EXPECT_EQ(second.describe(), first.describe());
    const PortPtr line = second.model.nodePort(L"COM205");
    ASSERT_NE(line, nullptr);
    // Counts the records that hold a port. A, B and B.C do, the tag A.x does not, which makes 3.
    // The comparison is between pointers: equal names and speeds in separate port objects would
    // fail it.
    std::size_t holders = 0;
    const TableView view = second.model.view();
    for (const RecordPtr& r : view.records())
        if (r->port) {
            EXPECT_EQ(r->port, line) << r->itemId;
            ++holders;
        }
    EXPECT_EQ(holders, 3u);
}

TEST(KocFile, theWriterWritesTheLineFormat)
{
    Folder folder;
    Rig s;
    const VARIANT zero = i4(0);
    s.editor.addRtuNode(L"Line2", L"COM3x", 9600, 1, false);
    s.editor.addTag(L"Temp", VT_R4, zero, 0, 3, 0, 0);
    s.editor.addEmptyNode(L"Sub", false);
    s.editor.addTag(L"X", VT_I4, zero, 0, 4, 10, 0);
    s.tree.selectItem(s.tree.rootItem());
    s.editor.addTag(L"Top", VT_I1, zero, 0, 1, 5, 0);
    const std::wstring path = folder.file(L"one.koc");
    ASSERT_TRUE(s.editor.saveConfiguration(path));
    // Names are written as full ids and each level is indented by one tab. A node has a closing
    // line, a tag has none. The type is the VARTYPE number, so VT_R4 gives 4, VT_I4 gives 3 and
    // VT_I1 gives 16. A node with protocol 0 gets neither port nor speed.
    EXPECT_EQ(text(readBytes(path)),
              L"<node name=\"Line2\" protocol=\"1\" port=\"COM3x\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n"
              L"\t<tag name=\"Line2.Temp\" type=\"4\" register=\"3\" address=\"0\">\r\n"
              L"\t<node name=\"Line2.Sub\" protocol=\"0\" slave=\"0\" simulate=\"0\">\r\n"
              L"\t\t<tag name=\"Line2.Sub.X\" type=\"3\" register=\"4\" address=\"10\">\r\n"
              L"\t</node>\r\n"
              L"</node>\r\n"
              L"<tag name=\"Top\" type=\"16\" register=\"1\" address=\"5\">\r\n");
    // Each code unit takes two bytes, so an odd size would mean a unit cut in half.
    EXPECT_EQ(readBytes(path).size() % 2, 0u);
    // A UTF-16LE mark would begin with FF; the file begins with the 3C of its first "<".
    EXPECT_NE(readBytes(path)[0], 0xFF); // no byte-order mark
}

TEST(KocFile, readerEdgeCases)
{
    // Stretches the gap between two attributes by 300 spaces, which makes a long line whose last
    // attribute still has to count.
    const std::wstring pad(300, L' ');
    struct Case {
        const char* what;
        std::wstring file;
        // The exact text describe() must give after loading, one line per record in the model's
        // order.
        std::wstring records;
        // Codes in the order the lines raise them; an empty list means that the file loads in
        // silence.
        std::vector<int> errors;
        int invalidArguments = 0;
    };
    // The opening line of an empty node N, shared by the cases that need an enclosing node.
    const std::wstring n = L"<node name=\"N\" protocol=\"0\" slave=\"0\" simulate=\"0\">";
    // When a node is refused, its content moves to the enclosing node under the last part of its
    // name: N.T.a becomes N.a, and P.Q becomes Q at the top. In the last case type 1 gives -3, the
    // empty name -5, the BAD port -7 and the huge type -3 again. A quality of 0 reads back as 64,
    // like an absent one. Ends missing at the end of the file raise nothing, while an end too many
    // stops the reading and counts one invalid argument.
    const Case cases[] = {
        {"LF alone", n + L"\n\t<tag name=\"N.a\" type=\"3\" register=\"3\" address=\"1\">\n</node>\n",
         L"N in '' tag=0 sim=0 w=0 p=0 o=0 s=0 a=0\nN.a in 'N' tag=1 sim=0 w=1 p=0 o=3 s=0 a=1 type=3 q=64 stale=0\n",
         {}},
        {"quality, value, lifetime",
         L"<tag name=\"g\" type=\"5\" register=\"4\" address=\"2\" quality=\"192\" value=\"2.5\" lifetime=\"30\">\r\n"
         L"<tag name=\"z\" type=\"3\" register=\"2\" address=\"2\" quality=\"0\">\r\n",
         L"g in '' tag=1 sim=0 w=0 p=0 o=4 s=0 a=2 type=5 q=192 stale=30\n"
         L"z in '' tag=1 sim=0 w=0 p=0 o=2 s=0 a=2 type=3 q=64 stale=0\n",
         {}},
        {"a long line is read whole",
         L"<tag name=\"c\" type=\"3\" register=\"3\" address=\"7\"" + pad + L"quality=\"192\">\r\n",
         L"c in '' tag=1 sim=0 w=1 p=0 o=3 s=0 a=7 type=3 q=192 stale=0\n", {}},
        {"protocol 2 at no IPv4 address: refused, its tags go to the enclosing node",
         n + L"\r\n<node name=\"N.T\" protocol=\"2\" ip=\"1.2.3\" slave=\"1\" simulate=\"0\">\r\n"
             L"<tag name=\"N.T.a\" type=\"3\" register=\"3\" address=\"0\">\r\n</node>\r\n"
             L"<tag name=\"N.b\" type=\"3\" register=\"3\" address=\"1\">\r\n</node>\r\n",
         L"N in '' tag=0 sim=0 w=0 p=0 o=0 s=0 a=0\nN.a in 'N' tag=1 sim=0 w=1 p=0 o=3 s=0 a=0 type=3 q=64 stale=0\n"
         L"N.b in 'N' tag=1 sim=0 w=1 p=0 o=3 s=0 a=1 type=3 q=64 stale=0\n",
         {-7}},
        {"protocol 2: a TCP node, port 502 unless the line names one; a port out of range is refused",
         L"<node name=\"T\" protocol=\"2\" ip=\"10.1.2.3\" slave=\"9\" simulate=\"0\">\r\n</node>\r\n"
         L"<node name=\"U\" protocol=\"2\" ip=\"10.1.2.3\" tcpport=\"1502\" slave=\"1\" simulate=\"1\">\r\n</node>\r\n"
         L"<node name=\"V\" protocol=\"2\" ip=\"10.1.2.3\" tcpport=\"65536\" slave=\"1\" simulate=\"0\">\r\n</node>\r\n",
         L"T in '' tag=0 sim=0 w=0 p=2 o=0 s=9 a=0 ip=10.1.2.3:502\n"
         L"U in '' tag=0 sim=1 w=0 p=2 o=0 s=1 a=0 ip=10.1.2.3:1502\n",
         {-7}},
        {"a stray end stops the reading",
         L"<tag name=\"a\" type=\"3\" register=\"3\" address=\"0\">\r\n</node>\r\n"
         L"<tag name=\"b\" type=\"3\" register=\"3\" address=\"0\">\r\n",
         L"a in '' tag=1 sim=0 w=1 p=0 o=3 s=0 a=0 type=3 q=64 stale=0\n", {}, 1},
        {"missing ends, unknown protocol, noise lines",
         L"\xFEFF\r\nhello\r\n<node name=\"U\" protocol=\"9\" slave=\"4\" simulate=\"7\">\r\n\t<node name=\"U.V\">\r\n",
         L"U in '' tag=0 sim=1 w=0 p=0 o=0 s=0 a=0\nU.V in 'U' tag=0 sim=0 w=0 p=0 o=0 s=0 a=0\n", {}},
        {"bad values: type, empty name, a failing node's content",
         L"<tag name=\"t\" type=\"1\" register=\"3\" address=\"0\">\r\n<tag name=\"\" type=\"3\">\r\n"
         L"<node name=\"P\" protocol=\"1\" port=\"BAD\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n"
         L"\t<node name=\"P.Q\" protocol=\"0\" slave=\"0\" simulate=\"0\">\r\n\t</node>\r\n"
         L"\t<tag name=\"P.r\" type=\"99999999999\" register=\"3\" address=\"-99999999999\">\r\n</node>\r\n"
         L"<tag name=\"after\" type=\"3\" register=\"3\" address=\"0\">\r\n",
         L"Q in '' tag=0 sim=0 w=0 p=0 o=0 s=0 a=0\nafter in '' tag=1 sim=0 w=1 p=0 o=3 s=0 a=0 type=3 q=64 stale=0\n",
         {-3, -5, -7, -3}},
    };
    for (const Case& c : cases) {
        // A new rig for each case, so that records and errors of one file cannot leak into the
        // next.
        Rig s;
        s.load(c.file);
        EXPECT_EQ(s.describe(), c.records) << c.what;
        EXPECT_EQ(s.window.errors, c.errors) << c.what;
        EXPECT_EQ(s.window.invalidArguments, c.invalidArguments) << c.what;
        // Loading must touch the tree only from the thread that made it.
        EXPECT_EQ(s.tree.offThread, 0);
    }
}

// Names as long as an edit box of the dialogs takes, at two levels: every attribute after them
// must read back (a reader that cut lines lost the slave, the address or the speed).
TEST(KocFile, theLongestNamesReadBackWithEveryAttribute)
{
    Folder folder;
    constexpr std::size_t longest = 32767;
    // Ids repeat the names of the parents, so lines grow with depth: the id of the tag inside the
    // second node has 3 * 32767 + 2 = 98303 characters before its first other attribute.
    const std::wstring node(longest, L'n'), sub(longest, L's'), tag(longest, L't');
    Rig first;
    ConfigEditor& e = first.editor;
    ASSERT_NE(e.addRtuNode(node, L"COM206", 19200, 17, true), 0u);
    e.addTag(tag, VT_R4, i4(0), 0, 3, 1234, 0);
    ASSERT_NE(e.addEmptyNode(sub, false), 0u);
    e.addTag(tag, VT_I4, i4(0), 0, 4, 4321, 0);
    ASSERT_TRUE(first.window.errors.empty());
    const std::wstring path = folder.file(L"long.koc");
    ASSERT_TRUE(e.saveConfiguration(path));

    Rig second;
    ASSERT_TRUE(second.editor.openConfiguration(path));
    EXPECT_TRUE(second.window.errors.empty());
    EXPECT_EQ(second.describe(), first.describe());
    // Two nodes and two tags. A line that was cut or split would change this count or the text
    // compared above.
    EXPECT_EQ(second.model.recordCount(), 4u);
}

// A line past the reader's bound is not taken for what it would say: the reading stops there
// with a message that names the line.
TEST(KocFile, aLinePastTheBoundEndsTheReadingWithAMessage)
{
    // With a bound of 64 the first line fits, at 48 characters, and the second does not, since its
    // name alone has 100. The third line would fit, but it comes after the place where the reading
    // ends.
    const std::wstring file = L"<tag name=\"a\" type=\"3\" register=\"3\" address=\"0\">\r\n"
                              L"<tag name=\"" + std::wstring(100, L'b') + L"\" type=\"3\" register=\"3\" address=\"1\">\r\n"
                              L"<tag name=\"c\" type=\"3\" register=\"3\" address=\"2\">\r\n";
    Rig s;
    const Bytes bytes = utf16(file);
    // The second argument replaces the reader's usual bound with a small one, so the test needs no
    // huge line.
    koc::LineReader reader{std::span<const std::uint8_t>(bytes), 64};
    s.editor.loadConfiguration(reader);
    EXPECT_EQ(s.describe(), L"a in '' tag=1 sim=0 w=1 p=0 o=3 s=0 a=0 type=3 q=64 stale=0\n");
    EXPECT_EQ(s.window.errors, std::vector<int>{resultFailed});
    ASSERT_EQ(s.window.details.size(), 1u);
    EXPECT_EQ(s.window.details[0], overlongLineText(2, 64));
    // The wait cursor must be taken back on this early way out too.
    EXPECT_FALSE(s.window.waitCursor);
}

TEST(KocFile, hostileFilesLoadWhatTheyCanAndEnd)
{
    // The seed is fixed and the standard defines the generator's sequence, so each run builds the
    // same input and a failure can be repeated.
    std::mt19937 random(7);
    std::vector<Bytes> files;
    Bytes binary(200000);
    for (auto& b : binary)
        b = static_cast<std::uint8_t>(random());
    files.push_back(binary);
    // Markers among random code units.
    std::wstring markers;
    // Fragments of real lines, put together at random, get past the first look at a line and reach
    // the code that deals with missing quotes, broken nesting and half attributes, where pure
    // noise seldom gets.
    const wchar_t* pieces[] = {L"<node name=\"", L"</node>", L"<tag name=\"", L"\" type=\"", L"\"", L".", L"\n", L"\r",
                               L"\t", L"protocol=\"1\" port=\"COM1", L"x"};
    for (int i = 0; i < 20000; ++i)
        markers += pieces[random() % std::size(pieces)];
    files.push_back(utf16(markers));
    // Deep nesting without ends, and a very long line.
    std::wstring deep;
    // Opens 2000 nodes and closes none. The tag after them shows where content lands once the
    // depth limit is reached, and a line of 1048576 characters ends the file.
    for (int i = 0; i < 2000; ++i)
        deep += L"<node name=\"n\" protocol=\"0\" slave=\"0\" simulate=\"0\">\n";
    deep += L"<tag name=\"leaf\" type=\"3\" register=\"3\" address=\"0\">\n" + std::wstring(1 << 20, L'x');
    files.push_back(utf16(deep));

    // No particular records are expected from these files. What must hold is that loading ends,
    // that the cursor is reset, and that the model and the address space still agree.
    for (const Bytes& bytes : files) {
        Rig s;
        koc::LineReader reader{std::span<const std::uint8_t>(bytes)};
        s.editor.loadConfiguration(reader);
        EXPECT_FALSE(s.window.waitCursor);
        // Every record still names a tag of the address space, and every parent exists.
        const TableView view = s.model.view();
        for (const RecordPtr& r : view.records()) {
            // A tag's id must be a leaf and a node's id a branch; a record whose counterpart was
            // never made, or was made as the other kind, fails here.
            EXPECT_TRUE(r->isTag ? s.space.isExistLeaf(r->itemId) : s.space.isExistBranch(r->itemId));
            // Records at the top have an empty parent id, so the root must count as an existing
            // branch under that id.
            EXPECT_TRUE(s.space.isExistBranch(r->parentId));
        }
    }
    Rig s;
    s.load(deep);
    // One record for each level that was accepted, plus the leaf. Each of the remaining 2000 -
    // maxFileDepth node lines is refused with one error, as the next check counts.
    EXPECT_EQ(s.model.recordCount(), ConfigEditor::maxFileDepth + 1); // the leaf landed in the deepest node
    EXPECT_EQ(s.window.errors.size(), 2000 - ConfigEditor::maxFileDepth);
}

TEST(KocFile, valuesAreReadByType)
{
    struct Case {
        const wchar_t* type;
        const wchar_t* value;
        VARTYPE vt;
        double number; // for the numeric types
        const wchar_t* text;
    };
    // Numbers are read as far as they make sense, so -12x gives -12. A value too large for a float
    // becomes infinity: 1e300 is fine as a double but not as VT_R4. A string is taken as it
    // stands, with spaces and equals signs, and may be empty.
    const Case cases[] = {
        {L"3", L"-12x", VT_I4, -12, nullptr},
        {L"4", L"3.5", VT_R4, 3.5, nullptr},
        {L"4", L"1e300", VT_R4, INFINITY, nullptr},
        {L"5", L"-2.25e3", VT_R8, -2250, nullptr},
        {L"16", L"77", VT_I1, 0, nullptr}, // Byte takes no value from the file
        {L"8", L"a b=c", VT_BSTR, 0, L"a b=c"},
        {L"8", L"", VT_BSTR, 0, L""},
    };
    for (const Case& c : cases) {
        Rig s;
        s.load(std::wstring(L"<tag name=\"v\" type=\"") + c.type + L"\" register=\"3\" address=\"0\" value=\"" + c.value +
               L"\">\r\n");
        // An assertion and not an expectation, because the next lines use the leaf.
        ASSERT_TRUE(s.space.isExistLeaf(L"v")) << c.type << L" " << c.value;
        fxl::os::win32::com::Variant v;
        s.space.getLeaf(L"v")->getValue(&v);
        EXPECT_EQ(v.vt, c.vt) << c.value;
        // The type decides which member of the variant's union holds the value. Exact comparison
        // is fine for the floating types, since 3.5 and -2250 have exact binary forms.
        if (c.vt == VT_BSTR)
            EXPECT_STREQ(v.bstrVal, c.text);
        else if (c.vt == VT_I4)
            EXPECT_EQ(v.lVal, static_cast<LONG>(c.number));
        else if (c.vt == VT_R4)
            EXPECT_EQ(v.fltVal, static_cast<float>(c.number));
        else if (c.vt == VT_R8)
            EXPECT_EQ(v.dblVal, c.number);
        else
            EXPECT_EQ(v.cVal, 0);
    }
}

TEST(KocFile, aFileInAnotherEncodingLoadsNothing)
{
    // Read as UTF-16LE, the first two bytes 3C 6E become the one unit 0x6E3C, so no line contains
    // a node or tag marker. The lines pass as noise, which explains why neither an error nor a
    // record is expected.
    const std::string utf8 = "<node name=\"N\" protocol=\"0\" slave=\"0\" simulate=\"0\">\r\n"
                             "\t<tag name=\"N.t\" type=\"3\" register=\"3\" address=\"0\">\r\n</node>\r\n";
    const Bytes bytes(utf8.begin(), utf8.end());
    Rig s;
    koc::LineReader reader{std::span<const std::uint8_t>(bytes)};
    s.editor.loadConfiguration(reader);
    EXPECT_EQ(s.model.recordCount(), 0u);
    EXPECT_TRUE(s.window.errors.empty());
    EXPECT_EQ(s.window.invalidArguments, 0);
}

// Fails its second write.
class FailingFile : public ReplacingFile {
public:
    using ReplacingFile::ReplacingFile;
    // Counts the calls, including the one that fails.
    int writes = 0;

protected:
    bool writeBytes(const std::uint8_t* data, std::size_t size, std::uint32_t& error) override
    {
        // The first write goes through, so the new file already has content when the second one
        // reports a full disk. The code set here is the one the window must show.
        if (++writes == 2) {
            error = ERROR_DISK_FULL;
            return false;
        }
        return ReplacingFile::writeBytes(data, size, error);
    }
};

TEST(KocFile, aSaveThatFailsHalfWayKeepsTheOldFile)
{
    Folder folder;
    const std::wstring path = folder.file(L"keep.koc");
    // Valid content that differs from what is about to be saved, so a replaced or damaged file is
    // noticed.
    const Bytes old = utf16(L"<tag name=\"Old\" type=\"3\" register=\"3\" address=\"0\">\r\n");
    writeBytes(path, old);

    Rig s;
    s.editor.addEmptyNode(L"N", false);
    // 3000 tags make enough text for the save to need more than one write; with a small
    // configuration the second write, and the failure with it, would never come.
    s.editor.addTagSeries(L"T", 3, 3000, 0, 3, 0);
    // The series runs beside the test. Once it has ended, stopSeries is called and what was posted
    // to the window runs here, on the thread that owns the tree; only then are the records
    // counted. The total is the node N plus 3000 tags.
    while (s.editor.isSeriesRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.editor.stopSeries();
    s.window.runPosted();
    ASSERT_EQ(s.model.recordCount(), 3001u);

    FailingFile file(path);
    EXPECT_FALSE(s.editor.saveConfiguration(file));
    // Two means that the save gave up at the failure and did not go on to a third write.
    EXPECT_EQ(file.writes, 2);
    EXPECT_EQ(readBytes(path), old);
    // The half-written new file must be gone as well, leaving just the target with its old bytes.
    EXPECT_EQ(folder.names(), std::vector<std::wstring>{L"keep.koc"});
    ASSERT_EQ(s.window.fileErrors.size(), 1u);
    EXPECT_EQ(s.window.fileErrors[0].second, static_cast<std::uint32_t>(ERROR_DISK_FULL));
    // Nothing was stored, so the changes still count as unsaved.
    EXPECT_TRUE(s.editor.isModified());

    // A folder that does not exist: reported, nothing written.
    EXPECT_FALSE(s.editor.saveConfiguration(folder.file(L"no\\such.koc")));
    EXPECT_EQ(s.window.fileErrors.size(), 2u);
    // A file that cannot be opened goes the same way as a failed save: false, and one more file
    // error with its path.
    EXPECT_FALSE(s.editor.openConfiguration(folder.file(L"missing.koc")));
    EXPECT_EQ(s.window.fileErrors.size(), 3u);

    // And a save that succeeds replaces it.
    EXPECT_TRUE(s.editor.saveConfiguration(path));
    Rig back;
    ASSERT_TRUE(back.editor.openConfiguration(path));
    EXPECT_EQ(back.model.recordCount(), 3001u);
}

// Records the folder's files while the new file is written.
class WatchedFile : public ReplacingFile {
public:
    // Keeps a reference to the folder, which therefore has to outlive this object.
    WatchedFile(std::wstring path, const Folder& folder) : ReplacingFile(std::move(path)), folder_(folder) {}
    std::vector<std::wstring> during;

protected:
    bool writeBytes(const std::uint8_t* data, std::size_t size, std::uint32_t& error) override
    {
        // Looks before the bytes go out, so the new file must exist already when its first write
        // is asked for. Each write overwrites the list, and the last look remains.
        during = folder_.names();
        return ReplacingFile::writeBytes(data, size, error);
    }

private:
    const Folder& folder_;
};

// A target whose path is one character short of MAX_PATH: where the system holds to that
// limit, a new file whose path is longer than the target's cannot be made.
TEST(KocFile, aSaveNearThePathLimitWritesItsNewFileUnderAShortName)
{
    Folder folder;
    // The folder, one backslash and the name must add up to MAX_PATH - 1, which is 259. A folder
    // path of 60 characters leaves 198 for the name: 60 + 1 + 198 = 259.
    const std::size_t nameLength = MAX_PATH - 1 - folder.path.size() - 1;
    // Leaves room for the four characters of the extension, which the next line subtracts from an
    // unsigned number.
    ASSERT_GT(nameLength, 12u);
    const std::wstring name = std::wstring(nameLength - 4, L'x') + L".koc";
    const std::wstring path = folder.file(name.c_str());
    ASSERT_EQ(path.size(), std::size_t{MAX_PATH - 1});
    writeBytes(path, utf16(L"<tag name=\"Old\" type=\"3\" register=\"3\" address=\"0\">\r\n"));

    Rig s;
    s.editor.addTag(L"New", VT_I4, i4(0), 0, 3, 1, 0);
    WatchedFile file(path, folder);
    ASSERT_TRUE(s.editor.saveConfiguration(file));
    // The old target and the new file stand side by side while writing goes on, so the target is
    // untouched until the new content is complete.
    ASSERT_EQ(file.during.size(), 2u);
    // The new file's name may differ freely, but its full path must not be longer than the
    // target's.
    for (const std::wstring& written : file.during)
        EXPECT_LE(folder.file(written.c_str()).size(), path.size()) << testing::PrintToString(written);
    EXPECT_EQ(folder.names(), std::vector<std::wstring>{name});
    Rig back;
    ASSERT_TRUE(back.editor.openConfiguration(path));
    EXPECT_EQ(back.describe(), s.describe());
}

TEST(KocFile, deletedNodesAreNotSaved)
{
    Folder folder;
    Rig s;
    const VARIANT zero = i4(0);
    // B is added while A is selected and so becomes A.B, with the tag A.B.b. Selecting A again
    // puts C beside B. Deleting A must take both child nodes and their tags along, which leaves
    // Top as the only line of the file.
    const Item a = s.editor.addEmptyNode(L"A", false);
    s.editor.addEmptyNode(L"B", false);
    s.editor.addTag(L"b", VT_I4, zero, 0, 3, 0, 0);
    s.tree.selectItem(a);
    s.editor.addEmptyNode(L"C", false);
    s.editor.addTag(L"c", VT_I4, zero, 0, 3, 0, 0);
    s.tree.selectItem(s.tree.rootItem());
    s.editor.addTag(L"Top", VT_I4, zero, 0, 3, 0, 0);
    s.tree.selectItem(a);
    s.editor.deleteSelected();
    const std::wstring path = folder.file(L"d.koc");
    ASSERT_TRUE(s.editor.saveConfiguration(path));
    EXPECT_EQ(text(readBytes(path)), L"<tag name=\"Top\" type=\"3\" register=\"3\" address=\"0\">\r\n");
}

TEST(KocFile, loadingRestartsTheSimulationOnce)
{
    // Built by hand because googletest does not allow TEST and TEST_F in one suite, so the Config
    // fixture cannot be used under this suite's name. The counter stands before the model, whose
    // simulation thread writes to it.
    fxl::opc::address_space::AddressSpace space;
    space.finalConstruct(L".");
    Counter simulation;
    CServerTree model(std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{{}, {}, countingBody(simulation)},
                      fakePort);
    FakeTree tree;
    FakeWindow window;
    ConfigEditor editor(model, tree, window);
    std::wstring file;
    // Fifty separate tags, so a restart for each added tag would show up as a count far above one.
    for (int i = 0; i < 50; ++i)
        file += L"<tag name=\"t" + std::to_wstring(i) + L"\" type=\"3\" register=\"3\" address=\"0\">\r\n";
    const Bytes bytes = utf16(file);
    koc::LineReader reader{std::span<const std::uint8_t>(bytes)};
    editor.loadConfiguration(reader);
    EXPECT_EQ(model.recordCount(), 50u);
    EXPECT_TRUE(model.isSimulationRunning());
    // The threads are stopped before the counter is read, so no later start can change the result.
    model.stopThreads();
    EXPECT_EQ(simulation.started, 1);
}

} // namespace

namespace {

namespace modbus = ferrox::modbus;

TagFormat tagFormat(modbus::Encoding e, std::wstring units = {})
{
    // Sets the encoding and the units and leaves the rest of the format at its defaults, so a test
    // changes only the parts it is about.
    TagFormat f;
    f.value.encoding = e;
    f.units = std::move(units);
    return f;
}

} // namespace

// A file as this program wrote it before tags had value attributes.
TEST(KocFile, aFileOfBeforeLoadsAndSavesByteForByte)
{
    // Covers the five data types that need no encoding (3, 4, 5, 8 and 16), the objects 0 to 4,
    // both ends of nesting and a simulated node, without any value attribute.
    const std::wstring file =
        L"<node name=\"Line2\" protocol=\"1\" port=\"COM3y\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n"
        L"\t<tag name=\"Line2.Temp\" type=\"4\" register=\"3\" address=\"0\">\r\n"
        L"\t<tag name=\"Line2.Wide\" type=\"5\" register=\"4\" address=\"65535\">\r\n"
        L"\t<tag name=\"Line2.Text\" type=\"8\" register=\"3\" address=\"7\">\r\n"
        L"\t<tag name=\"Line2.Bit\" type=\"16\" register=\"1\" address=\"3\">\r\n"
        L"\t<node name=\"Line2.Sub\" protocol=\"0\" slave=\"0\" simulate=\"1\">\r\n"
        L"\t\t<tag name=\"Line2.Sub.X\" type=\"3\" register=\"2\" address=\"10\">\r\n"
        L"\t</node>\r\n"
        L"</node>\r\n"
        L"<tag name=\"Top\" type=\"16\" register=\"0\" address=\"5\">\r\n";
    Folder folder;
    const std::wstring path = folder.file(L"before.koc");
    writeBytes(path, utf16(file));
    Rig s;
    ASSERT_TRUE(s.editor.openConfiguration(path));
    EXPECT_TRUE(s.window.errors.empty());
    const TableView view = s.model.view();
    for (const RecordPtr& r : view.records()) {
        // A line without value attributes must give a plain format; otherwise the writer would add
        // attributes and the bytes would change.
        EXPECT_TRUE(r->format.isPlain()) << r->itemId;
        if (r->isTag) {
            std::vector<DWORD> properties;
            s.space.getLeaf(r->itemId)->getAvailableProperties(properties);
            // The six properties are those a tag has without units or range, numbered 1 to 6 as a
            // later test lists them. More of them here would mean that old files gain properties
            // they never asked for.
            EXPECT_EQ(properties.size(), 6u) << r->itemId;
        }
    }
    const std::wstring again = folder.file(L"again.koc");
    ASSERT_TRUE(s.editor.saveConfiguration(again));
    EXPECT_EQ(readBytes(again), readBytes(path));
}

TEST(KocFile, valueAttributesAreWrittenWhereTheyDifferAndReadBack)
{
    Rig first;
    ConfigEditor& e = first.editor;
    const VARIANT zero = i4(0);
    ASSERT_NE(e.addRtuNode(L"Dev", L"COM3z", 19200, 1, false), 0u);
    // Both departures from the default layout at once, low word first and swapped bytes, so both
    // attributes have to appear on the line.
    TagFormat low = tagFormat(modbus::Encoding::float32);
    low.value.order = modbus::WordOrder::lowFirst;
    low.value.byteSwap = true;
    TagFormat bit = tagFormat(modbus::Encoding::bit);
    // The highest bit of a 16-bit register, the upper end of the range 0 to 15.
    bit.value.bit = 15;
    TagFormat name = tagFormat(modbus::Encoding::text);
    // A length counts registers: four of them from address 17 reach 20, and the next tag starts at
    // 21.
    name.value.length = 4;
    TagFormat level = tagFormat(modbus::Encoding::int16, L"m\u00B3");
    // The raw range is the whole of a signed 16-bit value. The engineering range runs downwards,
    // from 0.1 to 1e-7, and neither end has an exact binary form, so the text in the file must
    // carry enough digits to give the same double again.
    level.value.scaling = modbus::Scaling{-32768, 32767, 0.1, 1e-7, true};
    TagFormat counts = tagFormat(modbus::Encoding::none, L"%");
    // Scaling without an encoding, on a coil, and with no clamp: the three parts of the format do
    // not depend on each other.
    counts.value.scaling = modbus::Scaling{0, 4000, 0, 100, false};
    e.addTag(L"f", VT_R4, zero, 0, 3, 0, 0, low);
    e.addTag(L"s", VT_I2, zero, 0, 4, 2, 0, tagFormat(modbus::Encoding::int16));
    e.addTag(L"u", VT_UI2, zero, 0, 4, 3, 0, tagFormat(modbus::Encoding::uint16));
    e.addTag(L"i32", VT_I4, zero, 0, 3, 4, 0, tagFormat(modbus::Encoding::int32));
    e.addTag(L"u32", VT_UI4, zero, 0, 3, 6, 0, tagFormat(modbus::Encoding::uint32));
    e.addTag(L"i64", VT_I8, zero, 0, 3, 8, 0, tagFormat(modbus::Encoding::int64));
    e.addTag(L"d", VT_R8, zero, 0, 3, 12, 0, tagFormat(modbus::Encoding::float64));
    e.addTag(L"b", VT_BOOL, zero, 0, 3, 16, 0, bit);
    e.addTag(L"name", VT_BSTR, zero, 0, 3, 17, 0, name);
    e.addTag(L"level", VT_R8, zero, 0, 4, 21, 0, level);
    e.addTag(L"counts", VT_I4, zero, 0, 1, 9, 0, counts);
    e.addTag(L"plain", VT_I4, zero, 0, 3, 30, 0, tagFormat(modbus::Encoding::none, L"kW"));
    ASSERT_TRUE(first.window.errors.empty()) << first.window.details.size();

    Folder folder;
    const std::wstring path = folder.file(L"values.koc");
    ASSERT_TRUE(e.saveConfiguration(path));
    const std::wstring written = text(readBytes(path));
    // An attribute is written only where the format differs from the default. Dev.s therefore has
    // an encoding but neither order nor swap, Dev.counts has a scaling but no clamp, and Dev.plain
    // has units alone.
    for (const wchar_t* line : {
             L"\t<tag name=\"Dev.f\" type=\"4\" register=\"3\" address=\"0\" encoding=\"float32\" order=\"low\" "
             L"swap=\"1\">\r\n",
             L"\t<tag name=\"Dev.s\" type=\"2\" register=\"4\" address=\"2\" encoding=\"int16\">\r\n",
             L"\t<tag name=\"Dev.b\" type=\"11\" register=\"3\" address=\"16\" encoding=\"bit\" bit=\"15\">\r\n",
             L"\t<tag name=\"Dev.name\" type=\"8\" register=\"3\" address=\"17\" encoding=\"text\" length=\"4\">\r\n",
             L"\t<tag name=\"Dev.level\" type=\"5\" register=\"4\" address=\"21\" encoding=\"int16\" rawlow=\"-32768\" "
             L"rawhigh=\"32767\" eulow=\"0.1\" euhigh=\"1e-07\" clamp=\"1\" units=\"m\u00B3\">\r\n",
             L"\t<tag name=\"Dev.counts\" type=\"3\" register=\"1\" address=\"9\" rawlow=\"0\" rawhigh=\"4000\" "
             L"eulow=\"0\" euhigh=\"100\" units=\"%\">\r\n",
             L"\t<tag name=\"Dev.plain\" type=\"3\" register=\"3\" address=\"30\" units=\"kW\">\r\n"})
        EXPECT_NE(written.find(line), std::wstring::npos) << line;

    Rig second;
    ASSERT_TRUE(second.editor.openConfiguration(path));
    EXPECT_TRUE(second.window.errors.empty());
    EXPECT_EQ(second.describe(), first.describe());
    const TableView a = first.model.view();
    const TableView b = second.model.view();
    // The loop below uses one index for both views, so the sizes have to match before it starts.
    // It also relies on the second model keeping the records in the file's order.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(a.records()[i]->format == b.records()[i]->format) << a.records()[i]->itemId;
    const std::wstring again = folder.file(L"again.koc");
    ASSERT_TRUE(second.editor.saveConfiguration(again));
    EXPECT_EQ(readBytes(again), readBytes(path));

    // The scaled tags' leaves carry their engineering units and range.
    fxl::os::win32::com::Variant units, high, lowEu;
    const auto leaf = second.space.getLeaf(L"Dev.level");
    ASSERT_EQ(leaf->getProperty(OPC_PROPERTY_EU_UNITS, &units), S_OK);
    EXPECT_STREQ(units.bstrVal, L"m\u00B3");
    ASSERT_EQ(leaf->getProperty(OPC_PROPERTY_HIGH_EU, &high), S_OK);
    EXPECT_EQ(high.vt, VT_R8);
    // Compared exactly: a value rounded on its way through the file would differ here.
    EXPECT_EQ(high.dblVal, 1e-7);
    ASSERT_EQ(leaf->getProperty(OPC_PROPERTY_LOW_EU, &lowEu), S_OK);
    EXPECT_EQ(lowEu.dblVal, 0.1);
    std::vector<DWORD> available;
    second.space.getLeaf(L"Dev.plain")->getAvailableProperties(available);
    // The units add property 100 to the usual six. The tag has no scaling and so no range, and
    // asking for the high end is answered with an invalid property id.
    EXPECT_EQ(available, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 100}));
    fxl::os::win32::com::Variant none;
    EXPECT_EQ(second.space.getLeaf(L"Dev.plain")->getProperty(OPC_PROPERTY_HIGH_EU, &none), OPC_E_INVALID_PID);
}

TEST(KocFile, badValueAttributesAreRefusedWithTheirLineAndTheRestLoads)
{
    // The start of most tag lines below. The name follows it, which shows that attributes need not
    // come in the writer's order.
    const std::wstring tag = L"\t<tag type=\"5\" register=\"3\" ";
    const std::wstring file =
        L"<node name=\"Dev\" protocol=\"1\" port=\"COM3w\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n" + // 1
        tag + L"name=\"Dev.ok\" address=\"0\" encoding=\"float32\">\r\n" +                                  // 2
        tag + L"name=\"Dev.bit\" address=\"2\" encoding=\"bit\" bit=\"16\" type=\"11\">\r\n" +              // 3
        tag + L"name=\"Dev.enc\" address=\"3\" encoding=\"float33\">\r\n" +                                 // 4
        tag + L"name=\"Dev.order\" address=\"3\" encoding=\"int32\" order=\"middle\">\r\n" +                // 5
        L"\t<tag name=\"Dev.t0\" type=\"8\" register=\"3\" address=\"4\" encoding=\"text\" length=\"0\">\r\n" + // 6
        L"\t<tag name=\"Dev.t126\" type=\"8\" register=\"3\" address=\"4\" encoding=\"text\" length=\"126\">\r\n" +
        tag + L"name=\"Dev.last\" address=\"65535\" encoding=\"float32\">\r\n" +                              // 8
        tag + L"name=\"Dev.raw\" address=\"5\" rawlow=\"7\" rawhigh=\"7\" eulow=\"0\" euhigh=\"1\">\r\n" +    // 9
        tag + L"name=\"Dev.half\" address=\"5\" rawlow=\"0\" rawhigh=\"1\">\r\n" +                           // 10
        tag + L"name=\"Dev.nan\" address=\"5\" rawlow=\"x\" rawhigh=\"1\" eulow=\"0\" euhigh=\"1\">\r\n" +   // 11
        L"\t<tag name=\"Dev.coil\" type=\"5\" register=\"1\" address=\"5\" encoding=\"int16\">\r\n" +        // 12
        L"\t<tag name=\"Dev.str\" type=\"8\" register=\"3\" address=\"5\" encoding=\"float32\">\r\n" +       // 13
        tag + L"name=\"Dev.swap\" address=\"5\" encoding=\"int16\" swap=\"yes\">\r\n" +                      // 14
        L"\t<tag name=\"Dev.typeless\" register=\"3\" address=\"6\" encoding=\"int64\">\r\n" +               // 15
        L"</node>\r\n" +
        L"<tag name=\"Top\" type=\"3\" register=\"3\" address=\"1\">\r\n";
    Rig s;
    s.load(file);
    EXPECT_EQ(s.window.details,
              (std::vector<std::wstring>{
                  L"Line 3: The bit must be 0 to 15.",
                  L"Line 4: Unknown encoding \"float33\".",
                  L"Line 5: Unknown word order \"middle\".",
                  L"Line 6: The string length must be 1 to 125 registers.",
                  L"Line 7: The string length must be 1 to 125 registers.",
                  L"Line 8: The value's registers run past address 65535.",
                  L"Line 9: The raw low and raw high of the scaling must differ.",
                  L"Line 10: The scaling needs rawlow, rawhigh, eulow and euhigh.",
                  L"Line 11: The rawlow \"x\" is not a finite number.",
                  L"Line 12: Only holding and input registers take an encoding.",
                  L"Line 13: The data type cannot hold the values of this encoding.",
                  L"Line 14: The swap attribute \"yes\" is not 0 or 1.",
              }));
    EXPECT_EQ(s.window.errors, std::vector<int>(12, resultFailed));
    // Nothing else of the file is lost; a tag without a type takes its encoding's.
    for (const wchar_t* id : {L"Dev.ok", L"Dev.typeless", L"Top"})
        EXPECT_TRUE(s.space.isExistLeaf(id)) << id;
    // Its line names no type, so int64 decides, and the matching variant type is VT_I8.
    EXPECT_EQ(s.space.getLeaf(L"Dev.typeless")->getCanonicalDataType(), VT_I8);
    // The node Dev with its tags ok and typeless, and Top outside it.
    EXPECT_EQ(s.model.recordCount(), 4u);
    // Such a type without one is refused in a file as it always was.
    Rig old;
    // Type 2 is valid only together with an encoding. Here the code comes alone, without the
    // detail text that the same mistake gets when the tag is added by hand.
    old.load(L"<tag name=\"w\" type=\"2\" register=\"3\" address=\"0\">\r\n");
    EXPECT_EQ(old.window.errors, std::vector<int>{resultBadDataType});
    EXPECT_TRUE(old.window.details.empty());

    // Added by hand, the same problems have the same texts, without a line.
    Rig hand;
    TagFormat tooFar = tagFormat(modbus::Encoding::float64);
    // A float64 takes four registers, 65533 to 65536, which is one more than there are.
    hand.editor.addTag(L"x", VT_R8, i4(0), 0, 3, 65533, 0, tooFar);
    TagFormat quote = tagFormat(modbus::Encoding::none, L"a\"b");
    // A double quote inside the units would end the attribute early in the file, so it is refused
    // before it can be saved.
    hand.editor.addTag(L"y", VT_R8, i4(0), 0, 3, 0, 0, quote);
    // Lines are read whole: long units are no problem.
    TagFormat longUnits = tagFormat(modbus::Encoding::none, std::wstring(200, L'u'));
    hand.editor.addTag(L"z", VT_R8, i4(0), 0, 3, 0, 0, longUnits);
    hand.editor.addTag(L"w", VT_I2, i4(0), 0, 3, 0, 0); // a new type needs a format
    EXPECT_EQ(hand.window.details,
              (std::vector<std::wstring>{
                  L"The value's registers run past address 65535.",
                  L"The units must not contain a double quote or a line end.",
                  L"Short, Word, DWord, LLong and Boolean tags need an encoding.",
              }));
    EXPECT_EQ(hand.window.errors, (std::vector<int>{resultFailed, resultFailed, resultBadDataType}));
    // Of the four tags only z, with its long units, was accepted.
    EXPECT_EQ(hand.model.recordCount(), 1u);
    EXPECT_TRUE(hand.space.isExistLeaf(L"z"));
}

namespace {

// write="device" is written for the marked tags only and read back; where no device could take
// the writes the tag is refused with its line, and the rest of the file loads.
TEST(KocFile, theWriteToDeviceMarkIsKeptAndRefusedWhereNoDeviceTakesIt)
{
    // The second piece is made a std::wstring because two literals cannot be joined with a plus
    // sign. Objects 1 and 3 take the mark, 2 and 4 do not. The bit tag, the string without text
    // encoding and the tag under a node of protocol 0 are refused for reasons of their own.
    const std::wstring file =
        L"<node name=\"Dev\" protocol=\"1\" port=\"COM3v\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n" +   // 1
        std::wstring(L"\t<tag name=\"Dev.sp\" type=\"3\" register=\"3\" address=\"0\" write=\"device\">\r\n") + // 2
        L"\t<tag name=\"Dev.c\" type=\"3\" register=\"1\" address=\"1\" write=\"device\">\r\n" +                // 3
        L"\t<tag name=\"Dev.ir\" type=\"3\" register=\"4\" address=\"2\" write=\"device\">\r\n" +               // 4
        L"\t<tag name=\"Dev.di\" type=\"3\" register=\"2\" address=\"3\" write=\"device\">\r\n" +               // 5
        L"\t<tag name=\"Dev.b\" type=\"11\" register=\"3\" address=\"4\" encoding=\"bit\" bit=\"3\" "
        L"write=\"device\">\r\n" +                                                                              // 6
        L"\t<tag name=\"Dev.s\" type=\"8\" register=\"3\" address=\"5\" write=\"device\">\r\n" +                // 7
        L"\t<tag name=\"Dev.yes\" type=\"3\" register=\"3\" address=\"6\" write=\"yes\">\r\n" +                 // 8
        L"\t<tag name=\"Dev.f\" type=\"4\" register=\"3\" address=\"8\" encoding=\"float32\" "
        L"write=\"device\">\r\n" +                                                                              // 9
        L"\t<tag name=\"Dev.plain\" type=\"3\" register=\"3\" address=\"7\">\r\n" +                             // 10
        L"</node>\r\n" +                                                                                        // 11
        L"<node name=\"Box\" protocol=\"0\" slave=\"0\" simulate=\"0\">\r\n" +                                  // 12
        L"\t<tag name=\"Box.t\" type=\"3\" register=\"1\" address=\"0\" write=\"device\">\r\n" +                // 13
        L"</node>\r\n";
    Rig s;
    s.load(file);
    EXPECT_EQ(s.window.details, (std::vector<std::wstring>{
                                    L"Line 4: Only coils and holding registers can be written to the device.",
                                    L"Line 5: Only coils and holding registers can be written to the device.",
                                    L"Line 6: A bit of a register cannot be written to the device: mark the "
                                    L"register instead.",
                                    L"Line 7: A String tag is written to the device only with the text encoding.",
                                    L"Line 8: The write attribute must be \"device\".",
                                    L"Line 13: Only the tags of a Modbus node can be written to the device.",
                                }));
    for (const wchar_t* id : {L"Dev.sp", L"Dev.c", L"Dev.f"}) {
        ASSERT_TRUE(s.space.isExistLeaf(id)) << id;
        EXPECT_TRUE(s.space.getLeaf(id)->writesToDevice()) << id;
        // A marked tag can be both read and written, the coil included.
        EXPECT_EQ(s.space.getLeaf(id)->getAccessRights(), OPC_READABLE | OPC_WRITEABLE) << id;
    }
    EXPECT_FALSE(s.space.getLeaf(L"Dev.plain")->writesToDevice());
    // A refused tag is left out altogether. Loading it without its mark would let clients write a
    // value that never reaches the device.
    for (const wchar_t* id : {L"Dev.ir", L"Dev.di", L"Dev.b", L"Dev.s", L"Dev.yes", L"Box.t"})
        EXPECT_FALSE(s.space.isExistLeaf(id)) << id;

    Folder folder;
    const std::wstring path = folder.file(L"marks.koc");
    ASSERT_TRUE(s.editor.saveConfiguration(path));
    const std::wstring written = text(readBytes(path));
    EXPECT_NE(written.find(L"\t<tag name=\"Dev.sp\" type=\"3\" register=\"3\" address=\"0\" write=\"device\">\r\n"),
              std::wstring::npos);
    EXPECT_NE(written.find(L"\t<tag name=\"Dev.f\" type=\"4\" register=\"3\" address=\"8\" encoding=\"float32\" "
                           L"write=\"device\">\r\n"),
              std::wstring::npos);
    // The unmarked tag's line stays as it was, with no write attribute of any value.
    EXPECT_NE(written.find(L"\t<tag name=\"Dev.plain\" type=\"3\" register=\"3\" address=\"7\">\r\n"),
              std::wstring::npos);
    Rig back;
    ASSERT_TRUE(back.editor.openConfiguration(path));
    EXPECT_TRUE(back.window.errors.empty());
    EXPECT_EQ(back.describe(), s.describe());
    // The mark is checked by itself because describe() does not print it; the comparison above
    // would pass without it.
    EXPECT_TRUE(back.space.getLeaf(L"Dev.c")->writesToDevice());
    EXPECT_FALSE(back.space.getLeaf(L"Dev.plain")->writesToDevice());

    // No polling takes the writes here: the marked tag refuses its write and stays as it was,
    // the unmarked one takes it in its leaf as ever.
    const auto sp = s.space.getLeaf(L"Dev.sp");
    // Taken before the write, so the check after it shows that a refused write leaves the quality
    // alone.
    const std::uint16_t quality = sp->getQuality();
    EXPECT_EQ(sp->clientWrite(i4(5)), FX_E_DEVICE_UNAVAILABLE);
    EXPECT_EQ(sp->getQuality(), quality);
    fxl::os::win32::com::Variant v;
    sp->getValue(&v);
    // The value is still the 0 the tag started with, not the 5 that was sent.
    EXPECT_EQ(v.lVal, 0);
    FILETIME now{};
    // A marked tag takes a value alone. A quality or a time stamp sent along is refused with
    // another code than the missing device, and each of the two is tried without the other.
    EXPECT_EQ(sp->clientWrite(i4(5), std::uint16_t{192}, std::nullopt), OPC_E_NOTSUPPORTED);
    EXPECT_EQ(sp->clientWrite(i4(5), std::nullopt, now), OPC_E_NOTSUPPORTED);
    EXPECT_EQ(s.space.getLeaf(L"Dev.plain")->clientWrite(i4(5)), S_OK);

}

} // namespace
