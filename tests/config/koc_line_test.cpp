/*
 * Tests the line layer of a UTF-16LE configuration format in both directions, from bytes to lines
 * to fields and from fields back to text. The reader tests encode wide strings to bytes, drain a
 * LineReader and compare the lines and overlong marks it gives. The other tests need no reader:
 * they hand single lines to the attribute lookup, the number parsing, the element check and the
 * node and tag parsers. Many feed a writer's output straight into the matching parser, so a change
 * to one side has to be matched on the other. Tables of cases drive most tests, and the tests
 * share no state.
 */
#include "ferrox/config/koc_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using namespace ferrox::config::koc;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::wstring>;

Bytes utf16(std::wstring_view text)
{
    Bytes b;
    appendUtf16le(b, text);
    return b;
}

// Collects lines until next() gives 0. A blank line doesn't end the loop, since it still arrives
// as a lone LF.
Lines readAll(LineReader& reader)
{
    Lines lines;
    std::wstring line;
    while (reader.next(line) != 0)
        lines.push_back(line);
    return lines;
}

// The lines read, and whether each was past the bound.
struct Read {
    Lines lines;
    std::vector<bool> overlong;
    // Lets one EXPECT_EQ compare texts and marks together, so a right text with a wrong mark still
    // fails.
    bool operator==(const Read&) const = default;
};

Read readMarked(LineReader& reader)
{
    Read read;
    std::wstring line;
    while (reader.next(line) != 0) {
        read.lines.push_back(line);
        // overlong() speaks of the line just read, so it has to be asked before the next call of
        // next().
        read.overlong.push_back(reader.overlong());
    }
    return read;
}

TEST(LineReader, splitsLinesTheWayTheFileMeansThem)
{
    // 70000 units don't fit a 16-bit count. The case using this runs with the default bound, so
    // maxLineLength must be at least 70001, the LF included.
    const std::wstring longLine(70000, L'x');
    struct Case {
        std::wstring text;
        Lines lines;
        std::size_t bound = maxLineLength;
        // Left empty, it stands for "no line is overlong" and is filled up to the number of lines
        // in the loop below.
        std::vector<bool> overlong = {};
    };
    // The bound counts the LF: 254 units and LF make 255 and fit, while 255 units and LF come back
    // cut, without the LF. The rest of a cut line is skipped, so after 300 x's the next line is
    // "next" and not the remaining 45 x's.
    const Case cases[] = {
        {L"a\r\nb\r\n", {L"a\n", L"b\n"}},
        {L"a\nb\n", {L"a\n", L"b\n"}},
        {L"a\r\nb", {L"a\n", L"b"}},           // last line without its end
        {L"a\r\r\rb\r\nc\n", {L"ab\n", L"c\n"}}, // CR dropped anywhere
        {L"\r\n\r\nx\n", {L"\n", L"\n", L"x\n"}},
        {longLine + L"\r\nnext\n", {longLine + L"\n", L"next\n"}}, // whole, however long
        {L"", {}},
        // Past a bound: its first units, and the reader says so.
        {std::wstring(300, L'x') + L"\r\nnext\n", {std::wstring(255, L'x'), L"next\n"}, 255, {true, false}},
        {std::wstring(254, L'y') + L"\n", {std::wstring(254, L'y') + L"\n"}, 255, {false}},
        {std::wstring(255, L'y') + L"\n", {std::wstring(255, L'y')}, 255, {true}}, // the LF is the 256th
    };
    for (const auto& c : cases) {
        Read expected{c.lines, c.overlong};
        if (expected.overlong.empty())
            expected.overlong.assign(c.lines.size(), false);
        const Bytes bytes = utf16(c.text);
        // The span only views the bytes, so they are kept in a named local that outlives both
        // readers.
        LineReader whole{std::span<const std::uint8_t>(bytes), c.bound};
        // Only the first 40 units go into the message, or the 70000-unit case would flood the
        // output.
        EXPECT_EQ(readMarked(whole), expected) << testing::PrintToString(c.text.substr(0, 40));

        // The same through a source that gives three bytes at a time (code units split).
        std::size_t at = 0;
        // The source fills the given buffer and returns how many bytes it wrote, 0 once nothing is
        // left. For "a\nb\n", 8 bytes, it gives 3, 3, 2 and then 0, so the first piece ends in the
        // middle of the LF's code unit and the reader must keep the half until the next call.
        LineReader pieces(
            [&](std::span<std::uint8_t> into) {
                // The smallest of the three limits keeps the copy inside the reader's buffer and
                // inside the remaining bytes.
                const std::size_t n = std::min<std::size_t>({3, into.size(), bytes.size() - at});
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
                at += n;
                return n;
            },
            c.bound);
        EXPECT_EQ(readMarked(pieces), expected) << testing::PrintToString(c.text.substr(0, 40));
    }
}

// "ab" takes four bytes. The fifth is dropped at the end of input: it neither becomes an 'A' nor
// makes the last line fail.
TEST(LineReader, aLastOddByteIsNoCodeUnit)
{
    Bytes bytes = utf16(L"ab");
    bytes.push_back(0x41);
    LineReader reader{std::span<const std::uint8_t>(bytes)};
    EXPECT_EQ(readAll(reader), Lines{L"ab"});
}

// A missing attribute and an empty one both give an empty text, so a caller can't tell them apart
// by the result. The name must match as a whole: type isn't found in xtype. A plain search for the
// name, equals sign and quote isn't enough either: in name="a address=" address="2" it would match
// at the closing quote of the name and return " address=" instead of 2.
TEST(Attribute, needsTheNameFollowedByEqualsAndQuote)
{
    const std::wstring tag = L"\t<tag name=\"N.mytype\" type=\"4\" register=\"3\" address=\"7\">\n";
    struct Case {
        std::wstring line;
        const wchar_t* name;
        const wchar_t* value;
    };
    const Case cases[] = {
        {tag, L"name", L"N.mytype"},
        {tag, L"type", L"4"},
        {tag, L"register", L"3"},
        {tag, L"address", L"7"},
        {tag, L"value", L""},
        {L"<tag name=\"typeX\" xtype=\"9\" type=\"5\">", L"type", L"5"},
        {L"<tag address=\"1\" address=\"2\">", L"address", L"1"}, // first match wins
        {L"<tag name=\"cut", L"name", L"cut"},                       // no closing quote
        {L"<tag name=\"\">", L"name", L""},
        // Text inside a quoted value is never taken for an attribute.
        {L"<tag name=\"a address=\" address=\"2\">", L"address", L"2"},
        {L"<tag name=\"Pump type=\" type=\"4\">", L"type", L"4"},
        {L"<tag name=\"Pump type=\" type=\"4\">", L"name", L"Pump type="},
        {L"<tag name=\" type=\" type=\"4\">", L"type", L"4"},
        {L"<tag name=\"x value=\" type=\"8\" value=\"text\">", L"value", L"text"},
        {L"<tag name=\"a type=", L"type", L""}, // inside a value that runs to the end
        {L"<tag name=\"a type=\"", L"type", L""},
        // Hand-written lines: blanks and TABs between attributes, any order.
        {L"<tag  name=\"A\"\t  type=\"4\"   register=\"3\">\n", L"type", L"4"},
        {L"<tag address=\"7\" type=\"4\" name=\"A\">", L"name", L"A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attribute(c.line, c.name), c.value) << c.line << L" / " << c.name;
}

// Names and ports that end in or contain what looks like one of the line's attributes.
TEST(LineForms, namesLikeAttributesReadBack)
{
    const wchar_t* keys[] = {L"name", L"protocol", L"port",     L"speed", L"ip",       L"slave",  L"simulate",
                             L"type", L"register", L"address", L"value", L"lifetime", L"quality"};
    for (const wchar_t* key : keys) {
        const std::wstring k = key;
        // The first four texts end in the key and an equals sign, so the closing quote written
        // after them completes a false match. The last one puts equals signs around the key
        // instead.
        const std::wstring texts[] = {L"Pump " + k + L"=", L" " + k + L"=", L"a " + k + L"= b " + k + L"=",
                                      L"x " + k + L"=1 " + k + L"=", L"=" + k + L" " + k + L"= ="};
        for (const std::wstring& text : texts) {
            // The name is read back without its path, "A.B." here. The texts hold no dot of their
            // own, so the whole text must return.
            const TagLine t = parseTagLine(tagLine(2, L"A.B." + text, 5, 4, 65535));
            EXPECT_EQ(t.name, text);
            EXPECT_EQ(t.type, 5) << text;
            EXPECT_EQ(t.objectType, 4) << text;
            EXPECT_EQ(t.address, 65535) << text;
            // tagLine writes no value, lifetime or quality, so anything but the empty text or 0
            // would have leaked out of the name.
            EXPECT_EQ(t.value, L"") << text;
            EXPECT_EQ(t.lifetime, 0) << text;
            EXPECT_EQ(t.quality, 0) << text;

            const NodeLine rtu = parseNodeLine(rtuNodeLine(1, L"A." + text, 1, L"COM3 " + text, 19200, 7, 1));
            EXPECT_EQ(rtu.name, text);
            EXPECT_EQ(rtu.protocol, 1) << text;
            EXPECT_EQ(rtu.port, L"COM3 " + text);
            EXPECT_EQ(rtu.speed, 19200) << text;
            EXPECT_EQ(rtu.slave, 7) << text;
            EXPECT_TRUE(rtu.simulate) << text;

            // Port 1502 is used because the default 502 wouldn't be written, and the parser's own
            // default would then hide a misread. The dots in the ip also show that only names are
            // cut at a dot.
            const NodeLine tcp = parseNodeLine(tcpNodeLine(0, text, 2, L"10.0.0.1 " + text, 1502, 9, 0));
            EXPECT_EQ(tcp.name, text);
            EXPECT_EQ(tcp.protocol, 2) << text;
            EXPECT_EQ(tcp.ip, L"10.0.0.1 " + text);
            EXPECT_EQ(tcp.tcpPort, 1502) << text;
            EXPECT_EQ(tcp.slave, 9) << text;
            EXPECT_FALSE(tcp.simulate) << text;

            const NodeLine plain = parseNodeLine(plainNodeLine(0, text, 0, 0, 1));
            EXPECT_EQ(plain.name, text);
            EXPECT_EQ(plain.protocol, 0) << text;
            EXPECT_EQ(plain.slave, 0) << text;
            EXPECT_TRUE(plain.simulate) << text;
        }
    }

    // Attributes the writer never writes, in a hand-written line after a name that ends like them.
    for (const wchar_t* key : {L"value", L"lifetime", L"quality"}) {
        const TagLine t = parseTagLine(std::wstring(L"<tag name=\"q ") + key +
                                       L"=\" type=\"3\" register=\"3\" address=\"1\" value=\"12\" lifetime=\"30\" "
                                       L"quality=\"192\">\r\n");
        EXPECT_EQ(t.value, L"12") << key;
        EXPECT_EQ(t.lifetime, 30) << key;
        EXPECT_EQ(t.quality, 192) << key;
    }
}

// Leading blanks and a sign are accepted, and reading stops at the first unit that is no digit.
// Without digits the result is 0, and values out of range stop at the nearest 32-bit limit. 65539
// is 65536 + 3 and must not shrink to 3.
TEST(ParseInteger, readsLikeTheCLibrary)
{
    struct Case {
        const wchar_t* text;
        std::int32_t value;
    };
    const Case cases[] = {
        {L"42", 42},           {L"  -7x", -7},         {L"+3", 3},
        {L"", 0},              {L"abc", 0},            {L"-", 0},
        {L"2147483647", INT32_MAX}, {L"2147483648", INT32_MAX}, {L"99999999999999999999", INT32_MAX},
        {L"-2147483648", INT32_MIN}, {L"-99999999999999999999", INT32_MIN}, {L"65539", 65539},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
    // Reading stops at the z, leaving 3.5e1, which is 35.
    EXPECT_DOUBLE_EQ(parseFloating(L" 3.5e1z"), 35.0);
    EXPECT_DOUBLE_EQ(parseFloating(L"x"), 0.0);
}

// Blanks, TABs and a byte order mark are skipped, then the element must follow at once. Markup
// later in the line, even inside a quoted name, doesn't count.
TEST(ElementOf, judgesTheLineByItsStart)
{
    struct Case {
        const wchar_t* line;
        Element element;
    };
    // A \x escape takes in every hex digit that follows. Here a < or the end of the literal stops
    // it; a letter from a to f right behind FEFF would become part of the number.
    const Case cases[] = {
        {L"<node name=\"A\">", Element::node},
        {L"\t\t<node name=\"A\">", Element::node},
        {L"\xFEFF<node name=\"A\">", Element::node},
        {L"\t</node>\n", Element::endNode},
        {L"  <tag name=\"T\">", Element::tag},
        {L"<tag name=\"a</node>\">", Element::tag},
        {L"<tag name=\"x<node\">", Element::tag},
        {L"text <tag", Element::none},
        {L"\n", Element::none},
        {L"\xFEFF", Element::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elementOf(c.line), c.element) << c.line;
}

TEST(LineForms, writtenLinesReadBack)
{
    // The exact text is compared, so attribute order, one TAB per level and the CR LF end are all
    // fixed here.
    EXPECT_EQ(rtuNodeLine(0, L"Line2", 1, L"COM3", 9600, 1, 0),
              L"<node name=\"Line2\" protocol=\"1\" port=\"COM3\" speed=\"9600\" slave=\"1\" simulate=\"0\">\r\n");
    EXPECT_EQ(tagLine(1, L"Line2.Temp", 4, 3, 0),
              L"\t<tag name=\"Line2.Temp\" type=\"4\" register=\"3\" address=\"0\">\r\n");
    EXPECT_EQ(plainNodeLine(1, L"Line2.Sub", 0, 0, 1),
              L"\t<node name=\"Line2.Sub\" protocol=\"0\" slave=\"0\" simulate=\"1\">\r\n");
    // The TCP port is written only when it is not the default 502, so that such a line stays as it was.
    EXPECT_EQ(tcpNodeLine(0, L"T", 2, L"10.0.0.1", 502, 3, 0),
              L"<node name=\"T\" protocol=\"2\" ip=\"10.0.0.1\" slave=\"3\" simulate=\"0\">\r\n");
    EXPECT_EQ(tcpNodeLine(0, L"T", 2, L"10.0.0.1", 1502, 3, 0),
              L"<node name=\"T\" protocol=\"2\" ip=\"10.0.0.1\" tcpport=\"1502\" slave=\"3\" simulate=\"0\">\r\n");
    // A line without tcpport reads as 502, the counterpart of the writer leaving that port out.
    EXPECT_EQ(parseNodeLine(L"<node name=\"T\" protocol=\"2\" ip=\"10.0.0.1\" slave=\"3\" simulate=\"0\">").tcpPort, 502);
    EXPECT_EQ(endNodeLine(2), L"\t\t</node>\r\n");

    const NodeLine n = parseNodeLine(rtuNodeLine(0, L"A.B", 1, L"COM12", 115200, 17, 1));
    EXPECT_EQ(n.name, L"B");
    EXPECT_EQ(n.protocol, 1);
    EXPECT_EQ(n.port, L"COM12");
    EXPECT_EQ(n.speed, 115200);
    EXPECT_EQ(n.slave, 17);
    EXPECT_TRUE(n.simulate);
    // Simulation is on for any number other than 0, negative ones included.
    EXPECT_TRUE(parseNodeLine(L"<node name=\"X\" protocol=\"0\" simulate=\"-3\">").simulate);

    // The type keeps its low 16 bits: 65541 - 65536 = 5. The address is held wider, as -1 stays -1
    // here while 65535 reads back as 65535 in the test above.
    const TagLine t = parseTagLine(L"<tag name=\"A.mytype\" type=\"65541\" register=\"4\" address=\"-1\" "
                                   L"value=\"abc\" lifetime=\"30\" quality=\"192\">");
    EXPECT_EQ(t.name, L"mytype");
    EXPECT_EQ(t.type, 5); // stored in 16 bits
    EXPECT_EQ(t.objectType, 4);
    EXPECT_EQ(t.address, -1);
    EXPECT_EQ(t.value, L"abc");
    EXPECT_EQ(t.lifetime, 30);
    EXPECT_EQ(t.quality, 192);
}

} // namespace

// Each of the two attributes is judged by itself against the default rule of 3 and 10 and goes in
// before the closing bracket. {5, 10} adds only asideafter, while {0, 30} adds both, because 0 is
// a value of its own and not a sign for "unset".
TEST(LineForms, setAsideAttributesOnlyWhereTheyDifferFromTheDefault)
{
    const std::wstring plain = rtuNodeLine(0, L"P", 1, L"COM3", 9600, 1, 0);
    EXPECT_EQ(withSetAside(plain, {}), plain);
    EXPECT_EQ(withSetAside(plain, {5, 10}),
              L"<node name=\"P\" protocol=\"1\" port=\"COM3\" speed=\"9600\" slave=\"1\" simulate=\"0\" "
              L"asideafter=\"5\">\r\n");
    EXPECT_EQ(withSetAside(tcpNodeLine(1, L"A.T", 2, L"10.0.0.1", 502, 3, 0), {0, 30}),
              L"\t<node name=\"A.T\" protocol=\"2\" ip=\"10.0.0.1\" slave=\"3\" simulate=\"0\" asideafter=\"0\" "
              L"asidefor=\"30\">\r\n");

    // Unlike parseInteger, which would give 0 for "ten" and the upper limit for 99999999999, these
    // attributes fall back to their defaults.
    const struct {
        const wchar_t* attributes;
        ferrox::modbus::SetAsideRule expected;
    } cases[] = {
        {L"", {3, 10}},
        {L" asideafter=\"5\" asidefor=\"60\"", {5, 60}},
        {L" asideafter=\"0\"", {0, 10}},
        {L" asidefor=\"0\"", {3, 0}},
        // Not a count from 0 up: the default.
        {L" asideafter=\"-2\" asidefor=\"ten\"", {3, 10}},
        {L" asideafter=\"\" asidefor=\"99999999999\"", {3, 10}},
    };
    for (const auto& c : cases) {
        const std::wstring line =
            L"<node name=\"N\" protocol=\"1\" port=\"COM3\" speed=\"9600\" slave=\"1\" simulate=\"0\"" +
            std::wstring(c.attributes) + L">";
        // The number in the message is the length of the attribute text. It differs for every case
        // and so tells which one failed.
        EXPECT_EQ(parseNodeLine(line).setAside, c.expected) << std::wstring(c.attributes).size();
        // Writing the expected rule and parsing it again must give the same rule, also for the
        // default one, where no attribute is written at all.
        EXPECT_EQ(parseNodeLine(withSetAside(rtuNodeLine(0, L"N", 1, L"COM3", 9600, 1, 0), c.expected)).setAside,
                  c.expected);
    }
}
