// Ferrox's window with a Modbus RTU node on COM7, where tools/modbus_slave.py answers as unit 17
// (holding register 1 holds 200) and takes commands from its control file.
#include "tests/shell/window_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cwchar>
#include <regex>
#include <iterator>

#include "ferrox/shell/server_identity.h"
#include "idl/opc_constants.h"
#include "tests/support/process.h"
#include "tools/opc_client/client.h"
#include "tools/opc_client/subscription.h"
#include "tests/support/serial_line.h"

namespace shelltest {
namespace {

// The truncating open replaces whatever the control file held, so commands meant to act together
// go into one call, as in "hr 1 200\nanswer\n". The stream is a temporary that closes at the end
// of the statement, which puts the text in the file before the test goes on. Binary mode keeps
// each line end a single byte.
void tellSlave(const std::string& commands)
{
    std::ofstream(std::filesystem::path(fxtest::windowsPath(FX_SLAVE_CONTROL)), std::ios::binary | std::ios::trunc)
        << commands;
}

TEST_F(FerroxWindow, aPolledAndASimulatedValueChangeInTheMonitor)
{
    tellSlave("answer\n");
    // The protocol number is the index in the dialog's list: 0 gives the node that the monitor
    // calls Modbus RTU. Speed and slave are typed as text, and the port must be among the entries
    // the dialog offers.
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    ASSERT_EQ(outline(), L"Korvex.OPC(Pump)");
    // Data type 1 is Long and object type 2 a holding register, so address 1 is the register that
    // holds 200. The next tag reads coil 0 as a Byte.
    addTags({L"Pump"}, {.name = L"Pressure", .dataType = 1, .objectType = 2, .address = 1});
    addTags({L"Pump"}, {.name = L"Running", .dataType = 0, .objectType = 0, .address = 0});
    // No protocol is given, so the node keeps the fixture's default, "Empty node", and its tags
    // show "None" in the protocol column.
    addNode({}, {.name = L"Sim", .simulate = true});
    addTags({L"Sim"}, {.name = L"Wave", .dataType = 2});

    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            // Comparing the whole vector fixes the number of rows and their order, which is the
            // order the tags were added in, as well as the values.
            return monitorRows() ==
                   std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|200", L"Running|Modbus RTU|Byte|1"};
        },
        20s))
        << testing::PrintToString(monitorRows());
    tellSlave("hr 1 321\n");
    EXPECT_TRUE(remote::waitFor(
        [&] {
            // One reading serves both the emptiness check and the index; a second call could
            // return a list that is being refilled.
            const auto rows = monitorRows();
            return !rows.empty() && rows[0] == L"Pressure|Modbus RTU|Long|321";
        },
        20s))
        << testing::PrintToString(monitorRows());

    // Tags added while the node is polled, on registers the slave refuses (exception 2): bad.
    addTags({L"Pump"}, {.name = L"T", .dataType = 1, .objectType = 2, .address = 100, .count = 5, .startNumber = 1});
    // Five new tags join the two from before, which gives the seven rows awaited below.
    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            // The size is tested first because begin() + 2 needs at least two rows. Those two are
            // skipped: they are the tags the slave does answer for.
            return rows.size() == 7 &&
                   std::all_of(rows.begin() + 2, rows.end(), [](const std::wstring& r) { return r.ends_with(L"|Long|Bad"); });
        },
        20s))
        << testing::PrintToString(monitorRows());

    clickItem({L"Sim"});
    // Lives outside the predicate so that it keeps the first usable reading from one call to the
    // next.
    std::wstring first;
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            // rfind with position 0 can match at the start only, so it works as a prefix test. A
            // row still marked Uncertain is turned away, or the change from that word to a number
            // would pass for a changing value.
            if (rows.size() != 1 || rows[0].rfind(L"Wave|None|Float|", 0) != 0 ||
                rows[0].find(L"Uncertain") != std::wstring::npos)
                return false;
            if (first.empty())
                first = rows[0];
            // The call that stores the first reading compares it with itself and returns false, so
            // at least one more reading with another text is needed.
            return rows[0] != first;
        },
        20s))
        << testing::PrintToString(monitorRows());
}

// The selected node's counters follow its replies, a reset starts them over, and a device that
// stops answering is shown set aside; each tag's quality and time stamp stand beside its value.
TEST_F(FerroxWindow, aNodesCountersQualityAndTimeInTheMonitor)
{
    tellSlave("answer\n");
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    addTags({L"Pump"}, {.name = L"Pressure", .dataType = 1, .objectType = 2, .address = 1});
    // Register 100 is one the slave refuses, so this node collects good replies and exception
    // replies side by side.
    addTags({L"Pump"}, {.name = L"Refused", .dataType = 1, .objectType = 2, .address = 100});
    clickItem({L"Pump"});
    // Reads the list anew at each call, so two calls in one condition may see different moments of
    // the polling.
    const auto has = [&](const std::wstring& prefix) {
        const auto rows = statisticsRows();
        return std::any_of(rows.begin(), rows.end(), [&](const std::wstring& r) { return r.starts_with(prefix); });
    };
    // Gives -1 for a row that is absent or still empty, which keeps "no such row" apart from a
    // true count of 0. For "Requests=12" the name has 8 characters, so the number is parsed from
    // index 9.
    const auto countIn = [](const std::vector<std::wstring>& rows, const std::wstring& name) {
        for (const std::wstring& r : rows)
            if (r.starts_with(name + L"=") && r.size() > name.size() + 1) // a row being filled has no value yet
                return std::wcstoll(r.c_str() + name.size() + 1, nullptr, 10);
        // The LL suffix makes this the same type as the result of wcstoll; the lambda's return
        // type is deduced and both returns must agree.
        return -1LL;
    };
    const auto count = [&](const std::wstring& name) { return countIn(statisticsRows(), name); };
    // Counters compared with each other come from one reading of the list: the polling goes on
    // between two.
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = statisticsRows();
            // Requests may be larger than the sum, since a request can be counted while its reply
            // is still to come. With two good replies and one exception, 3 or 4 requests both
            // pass.
            return countIn(rows, L"Good replies") > 0 && countIn(rows, L"Exception 2 (illegal data address)") > 0 &&
                   countIn(rows, L"Requests") >= countIn(rows, L"Good replies") + countIn(rows, L"Exception replies");
        },
        20s))
        << testing::PrintToString(statisticsRows());
    // Needs no wait of its own: both counters above zero mean that each of the two tags has had
    // its kind of reply.
    EXPECT_EQ(monitorRows(), (std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|200", L"Refused|Modbus RTU|Long|Bad"}));
    // Matches the bar that qualityAndTime puts between its two columns, then a date and a time
    // with three decimals up to the end of the text. It is used with regex_search because the
    // quality's name stands before the bar.
    const std::wregex stamp(L"\\|\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$");
    EXPECT_TRUE(qualityAndTime(0).starts_with(L"Good (192)|")) << qualityAndTime(0);
    EXPECT_TRUE(std::regex_search(qualityAndTime(0), stamp)) << qualityAndTime(0);
    // An exception reply is an answer from the device, so the quality is device failure (12).
    // Silence gives comm failure (24) further down.
    EXPECT_TRUE(qualityAndTime(1).starts_with(L"Bad, device failure (12)|")) << qualityAndTime(1);
    EXPECT_TRUE(has(L"Last error=Exception 2 (illegal data address) at ")) << testing::PrintToString(statisticsRows());

    tellSlave("silent\n");
    // A prefix is enough here, because the state's text goes on after these words.
    EXPECT_TRUE(remote::waitFor([&] { return has(L"State=set aside"); }, 20s))
        << testing::PrintToString(statisticsRows());
    EXPECT_TRUE(qualityAndTime(0).starts_with(L"Bad, comm failure (24)|")) << qualityAndTime(0);
    // A lower bound, as more requests may have run out by the time the list is read. A missing row
    // would count as -1 and fail too.
    EXPECT_GE(count(L"Time-outs"), 3);
    // The tree shows it with the image of its own, after the five of nodes and tags.
    EXPECT_TRUE(remote::waitFor([&] { return fxtest::treeItemImage(tree_, itemAt({L"Pump"})) == 5; }, 5s));

    // Set aside for 10 s: nothing is asked meanwhile, so the counters stay at 0 after the reset.
    command(ID_TREE_RESET_COUNTERS);
    // The reset is posted, not sent, so its effect has to be awaited. The limit of 5 s is shorter
    // than the 10 s of being set aside; once polling resumes, Requests would leave 0 again.
    EXPECT_TRUE(remote::waitFor([&] { return count(L"Requests") == 0 && has(L"Last error=none"); }, 5s))
        << testing::PrintToString(statisticsRows());
    // Rows for single exception codes exist only for codes that were counted, so after the reset
    // the row itself is gone instead of showing 0.
    EXPECT_FALSE(has(L"Exception 2")) << testing::PrintToString(statisticsRows());

    tellSlave("answer\n");
    // Both conditions are needed: the state can change before the first good value has reached the
    // tag. The limit leaves room for the rest of the 10 s set aside.
    EXPECT_TRUE(remote::waitFor([&] { return has(L"State=polled") && qualityAndTime(0).starts_with(L"Good (192)|"); },
                                30s))
        << testing::PrintToString(statisticsRows());
    EXPECT_TRUE(remote::waitFor([&] { return fxtest::treeItemImage(tree_, itemAt({L"Pump"})) == 1; }, 5s));
}

// A client browses a node's and its line's counters, reads them, subscribes to one and hears it
// change; they are read-only and say what they count. Deleting the node takes them away.
TEST_F(FerroxWindow, theCountersAreLeavesThatClientsBrowseReadAndSubscribeTo)
{
    tellSlave("answer\n");
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    addTags({L"Pump"}, {.name = L"Pressure", .dataType = 1, .objectType = 2, .address = 1});
    // COM is set up on the test's own thread, which acts as the client. The guard below is
    // declared after this check, so CoUninitialize runs only when the initialization succeeded.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Declared before the interface pointers, the variant and the subscription, so it is destroyed
    // after them; releasing COM objects once COM is shut down on the thread would be an error.
    struct Uninitialize {
        ~Uninitialize() { ::CoUninitialize(); }
    } uninitialize;
    auto server = opcclient::connect(opcclient::resolveServer(ferrox::serverProgId));
    auto browse = fxl::ComPtr<IOPCBrowse>::queryFrom(server.raw());
    auto io = fxl::ComPtr<IOPCItemIO>::queryFrom(server.raw());
    auto properties = fxl::ComPtr<IOPCItemProperties>::queryFrom(server.raw());
    // The quotation marks belong to the name of the branch. A counter's full id is therefore
    // Pump."Diagnostics".GoodReplies, with the quotes in it.
    const std::wstring node = L"Pump.\"Diagnostics\"";
    // Appends a star to elements that are items, so one list of strings shows both the names and
    // which of them can be read: "Pressure*" is a tag, "COM7" a mere branch.
    const auto names = [&](const std::wstring& branch) {
        std::vector<std::wstring> out;
        for (const opcclient::Element& e : opcclient::browseBranch(*browse.get(), branch))
            out.push_back(e.name + (e.isItem ? L"*" : L""));
        return out;
    };
    // The two elements are the tag and the node's branch of counters; the checks after this rely
    // on both being there.
    ASSERT_TRUE(remote::waitFor([&] { return names(L"Pump").size() == 2; }, 20s)) << testing::PrintToString(names(L"Pump"));
    EXPECT_EQ(names(L"Pump"), (std::vector<std::wstring>{L"Pressure*", L"\"Diagnostics\""}));
    // The quoted branch at the root holds the counters of the lines, one branch for each port. The
    // one below Pump holds the node's own.
    EXPECT_EQ(names(L""), (std::vector<std::wstring>{L"\"Diagnostics\"", L"Pump"}));
    EXPECT_EQ(names(L"\"Diagnostics\""), std::vector<std::wstring>{L"COM7"});
    const auto counters = names(node);
    // Looks up chosen leaves in one browse result, so further counters may be added without
    // breaking the test.
    for (const wchar_t* leaf : {L"Requests*", L"GoodReplies*", L"Timeouts*", L"BadCrc*", L"Exception2*",
                                L"LateBytes*", L"ReopenAttempts*", L"LastError*", L"ResponseMeanMs*", L"SetAside*"})
        EXPECT_NE(std::find(counters.begin(), counters.end(), leaf), counters.end()) << leaf;

    // Reads one item of whatever id it is given. A failed read and a value that is no integer both
    // give -1, which fails the "> 0" checks instead of passing for a count.
    const auto good = [&](const std::wstring& id) {
        const auto values = opcclient::readItems(*io.get(), {id});
        return values.size() == 1 && SUCCEEDED(values[0].error) ? opcclient::integerOf(values[0].data).value_or(-1) : -1;
    };
    ASSERT_TRUE(remote::waitFor([&] { return good(node + L".GoodReplies") > 0; }, 20s));
    const LONG first = good(node + L".GoodReplies");
    EXPECT_TRUE(remote::waitFor([&] { return good(node + L".GoodReplies") > first; }, 20s));
    EXPECT_GT(good(L"\"Diagnostics\".COM7.Requests"), 0);

    // Without this flag the test would pass if the description were missing from the properties,
    // as the loop would simply find nothing to check.
    bool described = false;
    for (const opcclient::ItemProperty& p : opcclient::itemProperties(*properties.get(), node + L".Timeouts")) {
        // In OPC Data Access, property 5 is the item's access rights and 101 its description.
        // Equality with OPC_READABLE also rules out the writable bit.
        if (p.id == 5) {
            EXPECT_EQ(opcclient::integerOf(p.value).value_or(0), OPC_READABLE);
        }
        if (p.id == 101) {
            described = true;
            EXPECT_EQ(std::wstring(p.value.bstrVal), L"Requests not answered within their time-out");
        }
    }
    EXPECT_TRUE(described);
    fxl::os::win32::com::Variant one;
    one = std::int32_t{1};
    EXPECT_TRUE(FAILED(opcclient::writeItem(*io.get(), node + L".Requests", one)));

    // The callback may come on another thread than the predicate that waits, so both take this
    // lock before they touch the list. Lock and list are declared before the subscription and so
    // outlive it.
    std::mutex lock;
    std::vector<LONG> heard;
    opcclient::Subscription subscription;
    subscription.start(*server.get(), {node + L".Requests"}, 200, 0, false, [&](opcclient::DataChange&& change) {
        std::lock_guard guard(lock);
        for (const auto& item : change.items)
            heard.push_back(opcclient::integerOf(item.value).value_or(-1));
    });
    EXPECT_TRUE(remote::waitFor(
        [&] {
            std::lock_guard guard(lock);
            // Two values are needed before the comparison says anything: the first may be just the
            // current count, and a later, larger one shows that changes are delivered.
            return heard.size() >= 2 && heard.back() > heard.front();
        },
        20s));
    // Stopped before the node that owns the subscribed counter is deleted.
    subscription.stop();

    clickItem({L"Pump"});
    command(ID_TREE_DELETE);
    HWND question = ferroxMessage(); // the node has tags
    ASSERT_TRUE(question);
    answer(question, IDYES);
    // An empty root proves more than the loss of Pump: the line's counters have gone with the last
    // node on COM7.
    EXPECT_TRUE(remote::waitFor([&] { return names(L"").empty(); }, 20s)) << testing::PrintToString(names(L""));
}

// The port's far end goes away and comes back: the status bar says so, without a message box.
TEST_F(FerroxWindow, theStatusBarNamesALostPortUntilItIsBack)
{
    tellSlave("answer\n");
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    addTags({L"Pump"}, {.name = L"Pressure", .dataType = 1, .objectType = 2, .address = 1});
    const HWND status = ::GetDlgItem(window_, 0xE801);
    ASSERT_NE(status, nullptr);
    // The bare label is the text while no port is lost, and the state awaited again once the port
    // is back.
    EXPECT_EQ(fxtest::windowText(status), L"Status:");

    ASSERT_TRUE(fxtest::serialLine("unplug"));
    EXPECT_TRUE(remote::waitFor([&] { return fxtest::windowText(status) == L"Status: no connection on COM7 - trying again"; },
                                20s))
        << testing::PrintToString(fxtest::windowText(status));
    // Looked up once and without a wait, since the status text has already changed. The main
    // window is passed along because a message box has the same caption.
    EXPECT_EQ(fxtest::findDialog(pid_, L"Korvex.OPC", window_), nullptr);

    ASSERT_TRUE(fxtest::serialLine("plug"));
    EXPECT_TRUE(remote::waitFor([&] { return fxtest::windowText(status) == L"Status:"; }, 45s))
        << testing::PrintToString(fxtest::windowText(status));
    // The status text alone would not prove that polling has resumed; the value has to be good
    // again as well.
    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|200"}; }, 20s))
        << testing::PrintToString(monitorRows());
}

// Holding registers 0 and 1 hold 0x1234 and 200.
TEST_F(FerroxWindow, aValueOfTwoRegistersAndAScaledValueInTheMonitor)
{
    tellSlave("hr 1 200\nanswer\n");
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    // The dialog is driven by hand here, not through addTags, because the checks are about which
    // fields it enables after each choice.
    HWND d = openDialog({L"Pump"}, ID_TREE_ADD_TAGS, L"Add tag");
    ASSERT_TRUE(d);
    fxtest::setControlText(d, IDC_TAG_NAME, L"Total");
    // Coils take no encoding; registers do, and a value of two registers a word order.
    EXPECT_FALSE(fxtest::isEnabled(d, IDC_TAG_ENCODING));
    fxtest::chooseComboEntry(d, IDC_TAG_OBJECT, 2);
    EXPECT_TRUE(fxtest::isEnabled(d, IDC_TAG_ENCODING));
    EXPECT_FALSE(fxtest::isEnabled(d, IDC_TAG_ORDER));
    fxtest::chooseComboEntry(d, IDC_TAG_ENCODING, 4); // 32-bit unsigned
    // The type was not chosen; it follows from the encoding.
    EXPECT_EQ(fxtest::comboChoice(d, IDC_TAG_TYPE), 6); // DWord
    EXPECT_TRUE(fxtest::isEnabled(d, IDC_TAG_ORDER));
    EXPECT_FALSE(fxtest::isEnabled(d, IDC_TAG_BIT));
    EXPECT_FALSE(fxtest::isEnabled(d, IDC_TAG_RAW_LOW));
    confirm(d, L"Add tag");

    d = openDialog({L"Pump"}, ID_TREE_ADD_TAGS, L"Add tag");
    ASSERT_TRUE(d);
    fxtest::setControlText(d, IDC_TAG_NAME, L"Level");
    fxtest::chooseComboEntry(d, IDC_TAG_OBJECT, 2);
    // Register 1 serves both tags: it is the low word of Total and the raw value of Level.
    fxtest::setControlText(d, IDC_TAG_ADDRESS, L"1");
    ::SendMessageW(::GetDlgItem(d, IDC_TAG_SCALE), BM_CLICK, 0, 0);
    EXPECT_EQ(fxtest::comboChoice(d, IDC_TAG_TYPE), 3); // Double
    EXPECT_TRUE(fxtest::isEnabled(d, IDC_TAG_RAW_LOW));
    fxtest::setControlText(d, IDC_TAG_RAW_HIGH, L"4000");
    fxtest::setControlText(d, IDC_TAG_UNITS, L"%");
    confirm(d, L"Add tag");

    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            // The first register is the high word: 0x1234 is 4660, and 4660 * 65536 + 200 =
            // 305397960. Level takes the raw 200 of 4000, a twentieth of the range, which gives 5
            // %.
            return monitorRows() == std::vector<std::wstring>{L"Total|Modbus RTU|DWord|305397960",
                                                              L"Level|Modbus RTU|Double|5.000000 %"};
        },
        20s))
        << testing::PrintToString(monitorRows());
}

// COM7 goes away while the Add node dialog offers it: the dialog names the port and the system's
// reason and stays open; added anyway, the node waits for its port and then polls; its settings
// change while it runs.
TEST_F(FerroxWindow, aNodeWhosePortIsGoneIsAddedOnRequestAndItsSettingsChangeWhileItRuns)
{
    tellSlave("answer\n");
    HWND d = openDialog({}, ID_TREE_ADD_NODE, L"Add node");
    ASSERT_TRUE(d);
    fxtest::setControlText(d, IDC_NODE_NAME, L"Pump");
    fxtest::chooseComboEntry(d, IDC_NODE_PROTOCOL, 0);
    const auto ports = fxtest::comboEntries(d, IDC_NODE_PORT);
    const auto com7 = std::find(ports.begin(), ports.end(), L"COM7");
    ASSERT_NE(com7, ports.end());
    ::SendMessageW(::GetDlgItem(d, IDC_NODE_PORT), CB_SETCURSEL, com7 - ports.begin(), 0);
    fxtest::setControlText(d, IDC_NODE_SPEED, L"19200");
    fxtest::setControlText(d, IDC_NODE_SLAVE, L"17");
    // The port goes away after it was chosen, so the dialog's list still offers it and the failure
    // comes up at OK.
    ASSERT_TRUE(fxtest::serialLine("unplug"));
    fxtest::click(d, IDOK);
    HWND box = ferroxMessage();
    ASSERT_TRUE(box);
    auto texts = fxtest::childTexts(box);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::wstring& t) {
        // The system's reason stands between these two parts and is left unchecked, as its wording
        // depends on the system.
        return t.starts_with(L"The port COM7 cannot be opened: ") && t.find(L"Add the node anyway?") != std::wstring::npos;
    })) << testing::PrintToString(texts);
    // No: back in the dialog with everything as typed.
    answer(box, IDNO);
    EXPECT_EQ(outline(), L"Korvex.OPC");
    ASSERT_TRUE(::IsWindowVisible(d));
    EXPECT_EQ(fxtest::windowText(::GetDlgItem(d, IDC_NODE_SLAVE)), L"17");
    // Yes: the node is there, without its port for now.
    fxtest::click(d, IDOK);
    box = ferroxMessage();
    ASSERT_TRUE(box);
    answer(box, IDYES);
    ASSERT_TRUE(remote::waitFor([&] { return !::IsWindow(d); }, 10s));
    ASSERT_EQ(outline(), L"Korvex.OPC(Pump)");
    // The image tells the node's state: 4 here without its port, 1 once it is polled.
    EXPECT_EQ(fxtest::treeItemImage(tree_, itemAt({L"Pump"})), 4);
    addTags({L"Pump"}, {.name = L"Pressure", .dataType = 1, .objectType = 2, .address = 1});
    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|Bad"}; }, 20s))
        << testing::PrintToString(monitorRows());

    // The port is back: it is opened and polled.
    ASSERT_TRUE(fxtest::serialLine("plug"));
    // The port is opened again by a later attempt, not at the moment it returns, hence the longer
    // limit.
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|200"}; }, 60s))
        << testing::PrintToString(monitorRows());
    EXPECT_TRUE(remote::waitFor([&] { return fxtest::treeItemImage(tree_, itemAt({L"Pump"})) == 1; }, 10s));

    // Edit node: the dialog comes filled in, name and protocol fixed; a slave nobody answers
    // for is taken at once, and so is the right one again.
    const auto editSlave = [&](const wchar_t* slave) {
        // The ASSERT leaves this lambda only, not the test, and needs it to return void.
        HWND e = openDialog({L"Pump"}, ID_TREE_EDIT_NODE, L"Edit node");
        ASSERT_TRUE(e);
        EXPECT_EQ(fxtest::windowText(::GetDlgItem(e, IDC_NODE_NAME)), L"Pump");
        EXPECT_FALSE(fxtest::isEnabled(e, IDC_NODE_PROTOCOL));
        EXPECT_EQ(fxtest::windowText(::GetDlgItem(e, IDC_NODE_SPEED)), L"19200");
        fxtest::setControlText(e, IDC_NODE_SLAVE, slave);
        confirm(e, L"Edit node");
    };
    editSlave(L"99");
    clickItem({L"Pump"});
    // The window shows it once the edit's command has ended, after the dialog has gone.
    EXPECT_TRUE(remote::waitFor(
        [&] {
            return fxtest::windowText(::GetDlgItem(window_, IDC_GROUP_MONITOR)) ==
                   L" Server monitor - Pump: Modbus RTU, COM7, 19200 baud, slave 99 ";
        },
        10s))
        << testing::PrintToString(fxtest::windowText(::GetDlgItem(window_, IDC_GROUP_MONITOR)));
    // The 200 read from slave 17 must not stay on display once the node asks slave 99.
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|Bad"}; }, 20s))
        << testing::PrintToString(monitorRows());
    // The register changes while nobody asks slave 17, so a row with 321 can come only from a poll
    // made after the second edit; a leftover 200 would not pass.
    tellSlave("hr 1 321\n");
    editSlave(L"17");
    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|321"}; }, 20s))
        << testing::PrintToString(monitorRows());
}

// "Write to device" is offered for coils and holding registers only, and the file keeps the mark.
TEST_F(FerroxWindow, theWriteToDeviceBoxIsOfferedWhereADeviceTakesWritesAndIsSaved)
{
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    HWND d = openDialog({L"Pump"}, ID_TREE_ADD_TAGS, L"Add tag");
    ASSERT_TRUE(d);
    fxtest::setControlText(d, IDC_TAG_NAME, L"Setpoint");
    EXPECT_TRUE(fxtest::isEnabled(d, IDC_TAG_TO_DEVICE)); // a coil
    ::SendMessageW(::GetDlgItem(d, IDC_TAG_TO_DEVICE), BM_CLICK, 0, 0);
    // The indices of discrete input and input register. Choosing one disables the box and also
    // clears the mark set above, so a hidden mark cannot reach the file.
    for (const int inputs : {1, 3}) {
        fxtest::chooseComboEntry(d, IDC_TAG_OBJECT, inputs);
        EXPECT_FALSE(fxtest::isEnabled(d, IDC_TAG_TO_DEVICE)) << inputs;
        EXPECT_EQ(::SendMessageW(::GetDlgItem(d, IDC_TAG_TO_DEVICE), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    }
    // The box is enabled again but stays unchecked, so it needs the second click below.
    fxtest::chooseComboEntry(d, IDC_TAG_OBJECT, 2);
    EXPECT_TRUE(fxtest::isEnabled(d, IDC_TAG_TO_DEVICE));
    ::SendMessageW(::GetDlgItem(d, IDC_TAG_TO_DEVICE), BM_CLICK, 0, 0);
    confirm(d, L"Add tag");

    // A file left by an earlier run is deleted first; otherwise the Save dialog would ask about
    // replacing it, and the wait could read the old contents.
    const std::wstring path = tempFolder() + L"ferrox_write_mark_test.koc";
    ::DeleteFileW(path.c_str());
    saveAs(path);
    std::wstring text;
    EXPECT_TRUE(remote::waitFor(
        [&] {
            std::ifstream in(std::filesystem::path(path), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The file is UTF-16, two bytes to a character on Windows. The division drops an odd
            // last byte, which a read during the writing may bring.
            text.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
            // The node's closing tag comes after its tags, so finding it means that the part
            // checked below has been written.
            return text.find(L"</node>") != std::wstring::npos;
        },
        10s));
    EXPECT_NE(text.find(L"<tag name=\"Pump.Setpoint\" type=\"16\" register=\"3\" address=\"0\" write=\"device\">"),
              std::wstring::npos)
        << testing::PrintToString(text);
    ::DeleteFileW(path.c_str());
}

} // namespace
} // namespace shelltest
