// opcclient.exe as an engineer runs it, against the browse server in a process of its own. The
// fixture holds a server object, so every client reaches the same running server.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>
#include <string>

#include "tests/opc_browse/browse_client.h"
#include "tests/support/process.h"

namespace {

using browsetest::ServerFixture;
using browsetest::Where;
using testing::HasSubstr;

// A regular expression for a local time with milliseconds and an offset from UTC. It is spliced
// into the patterns below, so the tests check the form of a time and not its value.
const std::string isoTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

class ClientCommand : public ServerFixture {
protected:
    // Runs the program once and returns its exit code and both outputs. The path is quoted in case
    // it contains spaces. The server is named by its class id, which the program takes in place of
    // a ProgID.
    fxtest::ProgramRun client(const std::wstring& arguments)
    {
        return fxtest::runProgram(L"\"" + fxtest::windowsPath(FX_OPCCLIENT_EXE) + L"\" --progid " + clsidText() +
                                  L" " + arguments);
    }

    static std::wstring clsidText()
    {
        // The text form of a GUID with braces has 38 characters, 39 with the terminator.
        wchar_t text[40];
        ::StringFromGUID2(fxtest::CLSID_BrowseServer, text, 40);
        return text;
    }
};

// The exit codes used in these tests are 0 for success, 1 for wrong arguments, 2 for a server that
// cannot be reached and 3 when an item or its value is refused.
struct Case {
    const wchar_t* arguments;
    DWORD exitCode;
    std::string output; // a regular expression for the whole standard output
};

// gtest finds this by argument-dependent lookup and shows the command line in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << testing::PrintToString(std::wstring(c.arguments));
}

TEST_P(ClientCommand, answersEachCommandWithItsTextAndExitCode)
{
    // The rows share one server, but none of the writes here succeeds, so Pump1.Pressure is still
    // 1.5 when props reads it. In a filter # stands for one digit: Temp# finds Temp1 and Temp7 but
    // not Temp10, which Temp* does find.
    const Case cases[] = {
        {L"browse Boiler", 0, "Level  VT_R8  read/write\r\nBurner/\r\n  Flame  VT_I1  read/write\r\n"},
        {L"browse --flat --filter Temp#", 0, "Names\\.Temp1  VT_I4  read\r\nNames\\.Temp7  VT_I4  read\r\n"},
        // Names in the order people count them.
        {L"browse --flat --filter Temp*", 0,
         "Names\\.Temp1   VT_I4  read\r\nNames\\.Temp7   VT_I4  read\r\nNames\\.Temp10  VT_I4  read\r\n"},
        // Branches without a passing leaf are left out of a filtered tree.
        {L"browse --filter Fl*", 0, "Boiler/\r\n  Burner/\r\n    Flame  VT_I1  read/write\r\n"},
        {L"browse Empty", 0, ""},
        {L"browse Nope", 3, "Nope: 0xC0040007 .+\r\n"},
        {L"read Pump1.Pressure Pump1.Status", 0,
         "Pump1\\.Pressure = 1\\.5  good \\(192\\)  " + isoTime + "\r\nPump1\\.Status = running  good \\(192\\)  " +
             isoTime + "\r\n"},
        {L"read --device Pump1.Pressure Line Nope", 3,
         "Pump1\\.Pressure = 1\\.5  good \\(192\\)  " + isoTime +
             "\r\nLine: 0xC0040008 .+\r\nNope: 0xC0040008 .+\r\n"},
        {L"read Pump1.Hidden", 3, "Pump1\\.Hidden: 0xC0040006 .+\r\n"},
        {L"write Pump1.Speed 7", 3, "Pump1\\.Speed: 0xC0040006 The item's access rights do not allow the operation\\.\r\n"},
        {L"write Pump1.Pressure abc", 3, "Pump1\\.Pressure: \"abc\" is no VT_R4: 0x80020005 Type mismatch\\.\r\n"},
        {L"write Boiler.Burner.Flame 300", 3,
         "Boiler\\.Burner\\.Flame: \"300\" is no VT_I1: 0x8002000A Out of present range\\.\r\n"},
        {L"write Pump1.Pressure 12 --type VT_NOPE", 1, ""},
        {L"write Nope 1", 3, "Nope: 0xC0040008 .+\r\n"},
        {L"props Pump1.Pressure", 0,
         "   1  Item Canonical Data Type  4 \\(VT_R4\\)\r\n"
         "   2  Item Value                1\\.5\r\n"
         "   3  Item Quality              192 \\(good\\)\r\n"
         "   4  Item Timestamp            " + isoTime + "\r\n"
         "   5  Item Access Rights        3 \\(read/write\\)\r\n"
         "   6  Server Scan Rate          0\r\n"},
        {L"props Nope", 3, "Nope: 0xC0040007 .+\r\n"},
        {L"read", 1, ""},
        {L"read Pump1.Pressure --rate 5", 1, ""},
        {L"read --device --max-age 5 Pump1.Pressure", 1, ""},
        {L"frobnicate", 1, ""},
        {L"status --frobnicate", 1, ""},
        {L"read Pump1.Pressure --frobnicate 5", 1, ""},
    };
    for (const Case& c : cases) {
        const auto run = client(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(c) << "\n" << run.out << run.err;
        // regex_match has to cover the entire output, so an extra line fails the row and an empty
        // pattern demands that nothing was printed.
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.output))) << testing::PrintToString(c) << "\n" << run.out;
        // Wrong arguments are explained on the error output only; standard output stays empty in
        // all these rows.
        if (c.exitCode == 1) {
            EXPECT_THAT(run.err, HasSubstr("usage: opcclient")) << testing::PrintToString(c);
            if (std::wstring(c.arguments).find(L"--frobnicate") != std::wstring::npos) {
                EXPECT_THAT(run.err, HasSubstr("unknown option --frobnicate")) << testing::PrintToString(c);
            }
        }
    }
}

TEST_P(ClientCommand, writesThroughToTheServerInTheItemsType)
{
    // "3.5" is three and a half whatever the user's locale; the canonical type is asked first.
    auto run = client(L"write Pump1.Pressure 3.5");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    // The result of a successful write is printed too, as S_OK in hexadecimal.
    EXPECT_THAT(run.out, HasSubstr("Pump1.Pressure: 0x00000000 "));
    run = client(L"read Pump1.Pressure");
    // A plain substring and no pattern, so dots and brackets need no escapes here.
    EXPECT_THAT(run.out, HasSubstr("Pump1.Pressure = 3.5  good (192)"));

    // A string leaf takes the text as it stands, spaces and all.
    run = client(L"write Pump1.Status \"on hold\"");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    run = client(L"--json read Pump1.Status");
    EXPECT_THAT(run.out, HasSubstr("\"value\":\"on hold\",\"type\":\"VT_BSTR\""));

    // An explicit type is converted by the client, then by the server to the leaf's type.
    run = client(L"write Pump1.Pressure 12 --type VT_I4");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    run = client(L"read Pump1.Pressure");
    // Sent as VT_I4 and stored in a VT_R4 leaf, the value is printed as 12 without decimals.
    EXPECT_THAT(run.out, HasSubstr("Pump1.Pressure = 12  good (192)"));
}

TEST_P(ClientCommand, jsonFormsAreWholeDocuments)
{
    // The rows put --json before the command as well as after it; both places are accepted. In the
    // patterns, rights 3 is read (1) plus write (2), and 4294967295 is the largest 32-bit number.
    const struct {
        const wchar_t* arguments;
        DWORD exitCode;
        std::string json;
    } cases[] = {
        {L"--json browse Boiler", 0,
         R"(\[\{"name":"Level","id":"Boiler\.Level","item":true,"type":"VT_R8","vt":5,"access":"read/write","rights":3\},)"
         R"(\{"name":"Burner","id":"Boiler\.Burner","item":false,"children":\[\{"name":"Flame","id":"Boiler\.Burner\.Flame",)"
         R"("item":true,"type":"VT_I1","vt":16,"access":"read/write","rights":3\}\]\}\])"},
        {L"browse --json --flat --filter P*", 0,
         R"(\[\{"id":"Pump1\.Pressure","type":"VT_R4","vt":4,"access":"read/write","rights":3\}\])"},
        {L"read --json Pump1.Pressure Nope", 3,
         R"(\[\{"item":"Pump1\.Pressure","value":1\.5,"type":"VT_R4","quality":192,"qualityText":"good","timestamp":")" +
             isoTime + R"("\},\{"item":"Nope","error":"0xC0040008","errorText":"[^"]+"\}\])"},
        {L"write --json Pump1.Speed 1", 3,
         R"(\{"item":"Pump1\.Speed","result":"0xC0040006","resultText":"[^"]+"\})"},
        {L"props --json Pump1.Speed", 0,
         R"(\[\{"id":1,"description":"Item Canonical Data Type","type":"VT_I2","value":3,"text":"VT_I4"\},.*)"
         R"(\{"id":5,"description":"Item Access Rights","type":"VT_I4","value":1,"text":"read"\},.*\])"},
        {L"--json status", 0,
         R"(\{"state":"OPC_STATUS_RUNNING","stateCode":1,"version":"2\.0\.0","vendor":"KorvexMS","groups":\d+,)"
         R"("bandWidth":4294967295,"startTime":")" + isoTime + R"(","currentTime":")" + isoTime +
             R"(","lastUpdateTime":null\})"},
        // Argument errors too, for a caller that reads only the JSON.
        {L"--json read", 1, R"(\{"error":"usage","errorText":"wrong arguments for \\"read\\""\})"},
        {L"status --json --frobnicate", 1, R"(\{"error":"usage","errorText":"unknown option --frobnicate"\})"},
    };
    for (const auto& c : cases) {
        const auto run = client(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(std::wstring(c.arguments)) << "\n" << run.out << run.err;
        // The line end is added here for all rows: one document, one line end and nothing after
        // it.
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.json + "\r\n")))
            << testing::PrintToString(std::wstring(c.arguments)) << "\n" << run.out;
    }
}

// Lines of output, without the empty rest after the last line end.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Both characters of the line end are skipped. "a\r\nb\r\nc" gives a and b; the unfinished c
    // is dropped, so a line still being printed is not counted.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST_P(ClientCommand, subscribePrintsOneLinePerDataChangeAndEndsAfterTheCount)
{
    // The test writes through its own connection while the client process is subscribed to the
    // same server.
    auto io = as<IOPCItemIO>();
    // A float holds no memory of its own, so the VARIANT needs no clearing, only the error array.
    auto writePressure = [&](float value) {
        LPCWSTR ids[1] = {L"Pump1.Pressure"};
        OPCITEMVQT vqt{};
        vqt.vDataValue.vt = VT_R4;
        vqt.vDataValue.fltVal = value;
        HRESULT* errors = nullptr;
        EXPECT_EQ(io->WriteVQT(1, ids, &vqt, &errors), S_OK);
        ::CoTaskMemFree(errors);
    };
    const auto run = fxtest::runProgram(
        L"\"" + fxtest::windowsPath(FX_OPCCLIENT_EXE) + L"\" --progid " + clsidText() +
            L" subscribe Pump1.Pressure Pump1.Status Nope --rate 50 --count 3",
        std::chrono::seconds(60), [&](const std::function<std::string()>& output) {
            // Each write once the change before it has been printed, so that no two share a scan.
            // The error line and the first change come first.
            std::size_t lines = 2;
            // The wait for two lines ends with the error of Nope and the first change; then 2.5 is
            // written. Its change is the third line, after which 3.5 goes out. The change that
            // follows is the third, and --count 3 ends the program.
            for (float value : {2.5f, 3.5f}) {
                EXPECT_TRUE(fxtest::waitFor([&] { return linesOf(output()).size() >= lines; }, std::chrono::seconds(30)))
                    << output();
                writePressure(value);
                ++lines;
            }
        });
    // One refused item sets the exit code, although the other two were watched to the end.
    EXPECT_EQ(run.exitCode, 3u) << "an item failed to be added\n" << run.out << run.err;
    const auto lines = linesOf(run.out);
    // One error line and three changes.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // `[^]` matches any character, line breaks included, which a dot does not.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Nope: 0xC0040007 [^]+"))) << lines[0];
    // The first change carries both items on one line, joined by a semicolon. The later ones name
    // only the item that changed.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Pump1\\.Pressure = 1\\.5  good \\(192\\)  " + isoTime +
                                                      "; Pump1\\.Status = running  good \\(192\\)  " + isoTime)))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Pump1\\.Pressure = 2\\.5  good \\(192\\)  " + isoTime))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("Pump1\\.Pressure = 3\\.5  good \\(192\\)  " + isoTime))) << lines[3];
}

TEST_P(ClientCommand, subscribeForSecondsInJsonAndWithNothingToWatch)
{
    // The first change comes one update period after the group was made: well within the time.
    auto run = client(L"--json subscribe Pump1.Speed --rate 100 --seconds 2 --deadband 5");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    // Exactly one document is expected: nothing writes Pump1.Speed during the two seconds, so no
    // second change follows the first.
    EXPECT_TRUE(std::regex_match(
        run.out, std::regex(R"(\{"transaction":0,"items":\[\{"item":"Pump1\.Speed","value":\d+,"type":"VT_I4","quality":192,)"
                            R"("qualityText":"good","timestamp":")" + isoTime + "\"\\}\\]\\}\r\n")))
        << run.out;

    run = client(L"subscribe Nope --seconds 30");
    EXPECT_EQ(run.exitCode, 3u) << "no item to watch ends at once";
    EXPECT_TRUE(std::regex_match(run.out, std::regex("Nope: 0xC0040007 [^]+\r\n"))) << run.out;

    // Each line breaks one rule: --count and --seconds exclude each other, a deadband ends at 100,
    // a count must be above 0 and a rate must be a number.
    for (const wchar_t* wrong : {L"subscribe Pump1.Speed --count 2 --seconds 1", L"subscribe Pump1.Speed --deadband 101",
                                 L"subscribe Pump1.Speed --count 0", L"subscribe --rate x Pump1.Speed"}) {
        run = client(wrong);
        EXPECT_EQ(run.exitCode, 1u) << testing::PrintToString(std::wstring(wrong));
    }
}

TEST_P(ClientCommand, anUnknownServerIsAnErrorWithItsText)
{
    // Built by hand, as client() would put the class id of the test server in front.
    const auto run = fxtest::runProgram(L"\"" + fxtest::windowsPath(FX_OPCCLIENT_EXE) + L"\" --progid No.Such.Server status");
    // A code of its own tells a server that could not be reached from a refused item, which gives
    // 3.
    EXPECT_EQ(run.exitCode, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("No.Such.Server: CLSIDFromProgID failed: 0x800401F3"));
}

// --host goes through DCOM's activation on a named machine; this one's name reaches the same server.
TEST_P(ClientCommand, aServerIsReachedByTheNameOfItsMachine)
{
    // The constant leaves out the terminator, hence the extra place. The size passed in has to
    // include it.
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(name, &size));
    const auto run = client(L"--host " + std::wstring(name) + L" read Pump1.Pressure");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("Pump1.Pressure = "));
    // --host without a name is a usage error, and so is --host together with --inproc, since a
    // server cannot be loaded into the client and run on a named machine at once.
    EXPECT_EQ(client(L"--host").exitCode, 1u);
    EXPECT_EQ(client(L"--host x --inproc status").exitCode, 1u);
}

// Only across processes: the program is a process of its own and can share values with the test
// only through a server that runs outside both.
INSTANTIATE_TEST_SUITE_P(, ClientCommand, testing::Values(Where::acrossProcesses), browsetest::whereName);

} // namespace
