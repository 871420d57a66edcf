#include "tests/shell/window_fixture.h"

#include <objbase.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "ferrox/shell/server_identity.h"
#include "tools/opc_client/client.h"

namespace shelltest {
namespace {

// A message box of Ferrox (its caption is the main window's), or null.
HWND findMessageBox(DWORD pid, HWND main)
{
    return fxtest::findDialog(pid, L"Korvex.OPC", main);
}

HWND messageBox(DWORD pid, HWND main)
{
    HWND box = nullptr;
    remote::waitFor([&] { return (box = findMessageBox(pid, main)) != nullptr; }, 10s);
    return box;
}

// The children of a branch as an OPC client browses them: "name" for a branch, "name*" for an
// item.
std::vector<std::wstring> browsed(const std::wstring& branch)
{
    auto server = opcclient::connect(opcclient::resolveServer(ferrox::serverProgId));
    auto browse = fxl::ComPtr<IOPCBrowse>::queryFrom(server.raw());
    std::vector<std::wstring> names;
    for (const opcclient::Element& e : opcclient::browseBranch(*browse.get(), branch))
        names.push_back(e.name + (e.isItem ? L"*" : L""));
    return names;
}

// A .koc file with `text` as its lines (UTF-16LE, no byte-order mark).
void writeKoc(const std::wstring& path, const std::wstring& text)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * 2), &written, nullptr);
    ::CloseHandle(file);
}

bool contains(const std::vector<std::wstring>& texts, const std::wstring& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(FerroxWindow, aModbusTcpNodeTakesItsAddressAndPortFromTheDialog)
{
    // A port out of range is refused with a text that says so, and leaves nothing behind; the
    // dialog stays open with what was typed, for a correction.
    HWND d = addNode({}, {.name = L"Meter", .protocol = 1, .slave = L"5", .tcpPort = L"0", .refused = true});
    ASSERT_TRUE(d);
    expectMessage(L"An error has occurred. The TCP port 0 is outside 1 to 65535.");
    EXPECT_EQ(outline(), L"Korvex.OPC");
    ASSERT_TRUE(::IsWindowVisible(d));
    EXPECT_EQ(fxtest::windowText(::GetDlgItem(d, IDC_NODE_NAME)), L"Meter");

    // Corrected there: the dialog's address 127.0.0.1 at a port where nothing listens is added
    // at once, its tags polled as Modbus TCP and failing (uncertain until the first failed
    // connection, then bad).
    fxtest::setControlText(d, IDC_NODE_TCP_PORT, L"9");
    confirm(d, L"Add node");
    ASSERT_EQ(outline(), L"Korvex.OPC(Meter)");
    addTags({L"Meter"}, {.name = L"Level", .dataType = 1, .objectType = 2, .address = 3});
    clickItem({L"Meter"});
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Level|Modbus TCP|Long|Bad"}; }, 20s))
        << testing::PrintToString(monitorRows());
}

TEST_F(FerroxWindow, nodesTagsAndASeriesAppearInTheTreeAndTheMonitor)
{
    addNode({}, {L"Line"});
    ASSERT_EQ(outline(), L"Korvex.OPC(Line)");

    // The same name again is refused with its message, and leaves nothing behind.
    HWND d = addNode({}, {.name = L"Line", .refused = true});
    ASSERT_TRUE(d);
    expectMessage(L"An error has occurred. Node/Tag already exists.");
    EXPECT_EQ(outline(), L"Korvex.OPC(Line)");
    fxtest::click(d, IDCANCEL);
    ASSERT_TRUE(remote::waitFor([&] { return !::IsWindow(d); }, 10s));

    addTags({L"Line"}, {.name = L"Level", .dataType = 2, .objectType = 2, .address = 5});
    addTags({L"Line"}, {.name = L"T", .dataType = 1, .objectType = 3, .address = 100, .count = 3, .startNumber = 1});
    ASSERT_TRUE(remote::waitFor([&] { return outline() == L"Korvex.OPC(Line(Level,T1,T2,T3))"; }, 20s)) << outline();
    EXPECT_EQ(fxtest::treeItemImage(tree_, itemAt({L"Line"})), 1);
    EXPECT_EQ(fxtest::treeItemImage(tree_, itemAt({L"Line", L"Level"})), 3);
    EXPECT_EQ(fxtest::treeItemImage(tree_, itemAt({L"Line", L"T2"})), 2);
    // The progress bar is hidden again at the end of the series.
    EXPECT_TRUE(remote::waitFor([&] { return !fxtest::isVisible(window_, IDC_PROGRESS); }, 10s));

    // New tags are uncertain until a value arrives; an empty node has no protocol.
    clickItem({L"Line"});
    const std::vector<std::wstring> expected = {L"Level|None|Float|Uncertain", L"T1|None|Long|Uncertain",
                                                L"T2|None|Long|Uncertain", L"T3|None|Long|Uncertain"};
    EXPECT_TRUE(remote::waitFor([&] { return monitorRows() == expected; }, 10s))
        << testing::PrintToString(monitorRows());
    EXPECT_EQ(fxtest::listImage(list_, 0), 3);
    EXPECT_EQ(fxtest::listImage(list_, 1), 2);

    clickItem({L"Line", L"T2"});
    EXPECT_TRUE(remote::waitFor([&] { return monitorRows() == std::vector<std::wstring>{L"T2|None|Long|Uncertain"}; },
                                10s))
        << testing::PrintToString(monitorRows());

    // The address space holds the same, for clients.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    EXPECT_EQ(browsed(L""), std::vector<std::wstring>{L"Line"});
    EXPECT_EQ(browsed(L"Line"), (std::vector<std::wstring>{L"Level*", L"T1*", L"T2*", L"T3*"}));

    select(itemAt({L"Line", L"T2"}));
    command(ID_TREE_DELETE);
    EXPECT_TRUE(remote::waitFor([&] { return outline() == L"Korvex.OPC(Line(Level,T1,T3))"; }, 10s)) << outline();
    EXPECT_EQ(browsed(L"Line"), (std::vector<std::wstring>{L"Level*", L"T1*", L"T3*"}));
    ::CoUninitialize();
}

TEST_F(FerroxWindow, aSimulatedValueChangesInTheMonitor)
{
    addNode({}, {.name = L"Sim", .simulate = true});
    addTags({L"Sim"}, {.name = L"Wave", .dataType = 3, .objectType = 2});
    clickItem({L"Sim"});
    std::set<std::wstring> seen;
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            if (rows.size() == 1 && rows[0].rfind(L"Wave|None|Double|", 0) == 0 &&
                rows[0].find(L"Uncertain") == std::wstring::npos)
                seen.insert(rows[0]);
            return seen.size() >= 2;
        },
        20s))
        << testing::PrintToString(monitorRows());
}

TEST_F(FerroxWindow, closingAndExitBothAskAboutUnsavedChanges)
{
    addNode({}, {L"Unsaved"});
    ASSERT_EQ(outline(), L"Korvex.OPC(Unsaved)");
    struct Way {
        const char* name;
        std::function<void()> end;
    };
    const Way ways[] = {
        {"close", [&] { ::PostMessageW(window_, WM_CLOSE, 0, 0); }},
        {"exit", [&] { command(ID_FILE_EXIT); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.end();
        HWND question = messageBox(pid_, window_);
        ASSERT_TRUE(question);
        EXPECT_TRUE(contains(fxtest::childTexts(question), L"Save changes?"));
        fxtest::click(question, IDCANCEL);
        ASSERT_TRUE(remote::waitFor([&] { return !findMessageBox(pid_, window_); }, 10s));
        EXPECT_FALSE(ended(500ms));
        EXPECT_TRUE(::IsWindowVisible(window_));
    }
    command(ID_FILE_EXIT);
    HWND question = messageBox(pid_, window_);
    ASSERT_TRUE(question);
    fxtest::click(question, IDNO);
    EXPECT_TRUE(ended(20s));
    ::CloseHandle(process_);
    process_ = nullptr;
}

// The set-aside fields of the Add node dialog go into the node and its line in the file; the
// frame log of its connection is switched on and off from the tree's menu, beside the file.
TEST_F(FerroxWindow, theSetAsideFieldsAreSavedAndTheFrameLogLiesBesideTheFile)
{
    const std::wstring path = tempFolder() + L"ferrox_aside_test.koc";
    const std::wstring log = tempFolder() + L"ferrox_aside_test.127-0-0-1-502.frames.log";
    ::DeleteFileW(path.c_str());
    ::DeleteFileW(log.c_str());
    addNode({}, {.name = L"Meter", .protocol = 1, .slave = L"5", .asideAfter = L"5", .asideFor = L"30"});
    addNode({}, {.name = L"Plain", .protocol = 1, .slave = L"6"});
    ASSERT_EQ(outline(), L"Korvex.OPC(Meter,Plain)");
    saveAs(path);
    std::wstring text;
    ASSERT_TRUE(remote::waitFor(
        [&] {
            std::ifstream in(std::filesystem::path(path), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            text.clear();
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
                text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
            return text.find(L"Plain") != std::wstring::npos;
        },
        10s));
    EXPECT_NE(text.find(L"<node name=\"Meter\" protocol=\"2\" ip=\"127.0.0.1\" slave=\"5\" simulate=\"0\" "
                        L"asideafter=\"5\" asidefor=\"30\">"),
              std::wstring::npos)
        << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(L"<node name=\"Plain\" protocol=\"2\" ip=\"127.0.0.1\" slave=\"6\" simulate=\"0\">"),
              std::wstring::npos);

    select(itemAt({L"Meter"}));
    command(ID_TREE_FRAME_LOG);
    EXPECT_TRUE(remote::waitFor([&] { return ::GetFileAttributesW(log.c_str()) != INVALID_FILE_ATTRIBUTES; }, 10s));
    command(ID_TREE_FRAME_LOG);
    // Off again: the file can go.
    EXPECT_TRUE(remote::waitFor([&] { return ::DeleteFileW(log.c_str()) != 0; }, 10s));
    ::DeleteFileW(path.c_str());
}

TEST_F(FerroxWindow, newAndOpenAskFirstAndTheTitleShowsTheFileAndItsUnsavedChanges)
{
    const std::wstring path = tempFolder() + L"ferrox_title_test.koc";
    ::DeleteFileW(path.c_str());
    auto title = [&] { return fxtest::windowText(window_); };
    EXPECT_EQ(title(), L"Korvex.OPC");
    addNode({}, {L"Kept"});
    EXPECT_TRUE(remote::waitFor([&] { return title() == L"Korvex.OPC *"; }, 10s)) << testing::PrintToString(title());
    saveAs(path);
    EXPECT_TRUE(remote::waitFor([&] { return title() == L"Korvex.OPC - ferrox_title_test.koc"; }, 10s))
        << testing::PrintToString(title());
    addNode({}, {L"Dropped"});
    EXPECT_TRUE(remote::waitFor([&] { return title() == L"Korvex.OPC - ferrox_title_test.koc *"; }, 10s));

    // Cancel keeps everything; No drops the changes.
    for (int answer : {IDCANCEL, IDNO}) {
        command(ID_FILE_NEW);
        HWND question = messageBox(pid_, window_);
        ASSERT_TRUE(question) << answer;
        fxtest::click(question, answer);
        ASSERT_TRUE(remote::waitFor([&] { return !findMessageBox(pid_, window_); }, 10s));
        if (answer == IDCANCEL) {
            EXPECT_FALSE(remote::waitFor([&] { return outline() != L"Korvex.OPC(Kept,Dropped)"; }, 500ms));
        }
    }
    EXPECT_TRUE(remote::waitFor([&] { return outline() == L"Korvex.OPC"; }, 10s)) << outline();
    EXPECT_TRUE(remote::waitFor([&] { return title() == L"Korvex.OPC"; }, 10s)) << testing::PrintToString(title());
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    EXPECT_TRUE(browsed(L"").empty());

    // Open asks about the unsaved node first; after No the file's configuration replaces this one.
    addNode({}, {L"Other"});
    command(ID_FILE_OPEN);
    HWND question = messageBox(pid_, window_);
    ASSERT_TRUE(question);
    fxtest::click(question, IDNO);
    HWND open = fxtest::waitForDialog(pid_, L"Open");
    ASSERT_TRUE(open);
    fxtest::setControlText(open, fileNameCombo, path);
    fxtest::setControlText(open, fileNameEdit, path);
    fxtest::click(open, IDOK);
    EXPECT_TRUE(remote::waitFor([&] { return outline() == L"Korvex.OPC(Kept)"; }, 20s)) << outline();
    EXPECT_TRUE(remote::waitFor([&] { return title() == L"Korvex.OPC - ferrox_title_test.koc"; }, 10s))
        << testing::PrintToString(title());
    EXPECT_EQ(browsed(L""), std::vector<std::wstring>{L"Kept"});
    ::CoUninitialize();

    // A file just opened and not changed closes without the question, and is the next start's.
    ::PostMessageW(window_, WM_CLOSE, 0, 0);
    EXPECT_TRUE(ended(20s));
    EXPECT_FALSE(findMessageBox(pid_, window_));
    ::CloseHandle(process_);
    process_ = nullptr;
    EXPECT_EQ(storedPath(), path);
    ::DeleteFileW(path.c_str());
}

TEST_F(FerroxWindow, theMonitorFollowsDeletionsAdditionsAndRightClicks)
{
    addNode({}, {L"Line"});
    addTags({L"Line"}, {.name = L"Level", .dataType = 2, .objectType = 2});
    addTags({L"Line"}, {.name = L"Flow", .dataType = 2, .objectType = 2});
    clickItem({L"Line"});
    EXPECT_TRUE(remote::waitFor([&] { return monitorRows().size() == 2; }, 10s)) << testing::PrintToString(monitorRows());

    // Deleting a shown tag takes its row away.
    select(itemAt({L"Line", L"Level"}));
    command(ID_TREE_DELETE);
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            return std::none_of(rows.begin(), rows.end(), [](const std::wstring& r) { return r.starts_with(L"Level|"); });
        },
        10s))
        << testing::PrintToString(monitorRows());

    // An addition shows the selected item as it is now.
    addTags({L"Line"}, {.name = L"Speed", .dataType = 1, .objectType = 2});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            return rows.size() == 2 && rows[0].starts_with(L"Flow|") && rows[1].starts_with(L"Speed|");
        },
        10s))
        << testing::PrintToString(monitorRows());

    // Deleting a node with tags asks first, with their number; No keeps it.
    select(itemAt({L"Line"}));
    command(ID_TREE_DELETE);
    HWND question = messageBox(pid_, window_);
    ASSERT_TRUE(question);
    EXPECT_TRUE(contains(fxtest::childTexts(question), L"Delete the node Line with its 2 tags?"))
        << testing::PrintToString(fxtest::childTexts(question));
    answer(question, IDNO);
    EXPECT_EQ(outline(), L"Korvex.OPC(Line(Flow,Speed))");
    // Yes: it goes, and the monitor leaves no row of its tags.
    command(ID_TREE_DELETE);
    question = messageBox(pid_, window_);
    ASSERT_TRUE(question);
    answer(question, IDYES);
    EXPECT_TRUE(remote::waitFor([&] { return outline() == L"Korvex.OPC"; }, 10s)) << outline();
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            return std::none_of(rows.begin(), rows.end(),
                                [](const std::wstring& r) { return r.starts_with(L"Flow|") || r.starts_with(L"Speed|"); });
        },
        10s))
        << testing::PrintToString(monitorRows());
}

TEST_F(FerroxWindow, aSavedConfigurationComesBackAtTheNextStart)
{
    const std::wstring path = tempFolder() + L"ferrox_next_start.koc";
    ::DeleteFileW(path.c_str());
    addNode({}, {L"Line"});
    addNode({L"Line"}, {L"Sub"});
    addTags({L"Line"}, {.name = L"Level", .dataType = 2, .objectType = 2, .address = 5});
    addTags({L"Line", L"Sub"}, {.name = L"Count", .dataType = 1, .objectType = 3, .address = 7});
    addNode({}, {.name = L"Sim", .simulate = true});
    addTags({L"Sim"}, {.name = L"Flag", .dataType = 0, .objectType = 0});
    const std::wstring built = outline();
    ASSERT_EQ(built, L"Korvex.OPC(Line(Sub(Count),Level),Sim(Flag))");

    command(ID_FILE_ALWAYS_LOAD_LAST);
    ASSERT_TRUE(remote::waitFor([&] { return storedFlag() == 1u; }, 10s));
    // "Save changes?" Yes: the file is written, its path kept, and the window closes.
    ::PostMessageW(window_, WM_CLOSE, 0, 0);
    HWND question = messageBox(pid_, window_);
    ASSERT_TRUE(question);
    fxtest::click(question, IDYES);
    answerSaveDialog(path);
    ASSERT_TRUE(ended(20s));
    ::CloseHandle(process_);
    process_ = nullptr;
    EXPECT_EQ(storedPath(), path);

    start();
    EXPECT_TRUE(remote::waitFor([&] { return outline() == built; }, 20s)) << outline();
    clickItem({L"Line", L"Sub"});
    EXPECT_TRUE(remote::waitFor(
        [&] { return monitorRows() == std::vector<std::wstring>{L"Count|None|Long|Uncertain"}; }, 10s))
        << testing::PrintToString(monitorRows());
    ::DeleteFileW(path.c_str());
}

// The last configuration at a path longer than MAX_PATH is loaded at the start, and clients
// that come meanwhile hear that the configuration is not there yet.
TEST_F(FerroxWindow, theLastConfigurationAtALongPathLoadsAndClientsHearWhenItIs)
{
    ASSERT_TRUE(closeAnswering(IDNO));
    const std::wstring folder = tempFolder() + L"ferrox_long_" + std::wstring(200, L'd');
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\" + std::wstring(60, L'f') + L".koc";
    ASSERT_GT(path.size(), std::size_t{MAX_PATH});
    constexpr int tags = 2000;
    // A line the load refuses: its message box holds the load, however fast the machine loads
    // the rest, until the test answers it.
    std::wstring text = L"<tag name=\"bad\" type=\"99\" register=\"3\" address=\"0\">\r\n"
                        L"<node name=\"Big\" protocol=\"0\" slave=\"0\" simulate=\"0\">\r\n";
    for (int i = 0; i < tags; ++i)
        text += L"\t<tag name=\"Big.t" + std::to_wstring(i) + L"\" type=\"3\" register=\"3\" address=\"0\">\r\n";
    text += L"</node>\r\n";
    writeKoc(path, text);
    writeSettings(1, path);

    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    process_ = remote::start(L"\"" + remote::ferroxExe() + L"\"");
    ASSERT_TRUE(process_);
    pid_ = ::GetProcessId(process_);
    // The window is there before the configuration is read (its class is registered by then).
    ASSERT_TRUE(remote::waitFor([&] { return (window_ = remote::mainWindowOf(pid_)) != nullptr; }, 30s));
    std::vector<OPCSERVERSTATE> seen;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && (seen.empty() || seen.back() != OPC_STATUS_RUNNING)) {
        try {
            auto server = opcclient::connect(opcclient::resolveServer(ferrox::serverProgId));
            const OPCSERVERSTATE state = opcclient::getStatus(*server.get()).state;
            if (seen.empty() || seen.back() != state)
                seen.push_back(state);
            if (state == OPC_STATUS_NOCONFIG)
                if (HWND box = findMessageBox(pid_, window_))
                    fxtest::click(box, IDOK);
            if (state == OPC_STATUS_RUNNING) {
                EXPECT_EQ(browsed(L"Big").size(), std::size_t{tags});
            }
        } catch (const std::exception&) {
            // Not registered yet.
        }
        std::this_thread::sleep_for(20ms);
    }
    ::CoUninitialize();
    EXPECT_EQ(seen, (std::vector<OPCSERVERSTATE>{OPC_STATUS_NOCONFIG, OPC_STATUS_RUNNING}));
    EXPECT_EQ(::WaitForSingleObject(process_, 0), WAIT_TIMEOUT);
    tree_ = ::GetDlgItem(window_, IDC_TREE);
    list_ = ::GetDlgItem(window_, IDC_LIST);
    EXPECT_EQ(findMessageBox(pid_, window_), nullptr);
    ::DeleteFileW(path.c_str());
    ::RemoveDirectoryW(folder.c_str());
}

// The last configuration names a port the system does not have: the node comes with all of its
// settings and tags, shown as without its port, and one message says which and why.
TEST_F(FerroxWindow, aNodeWhosePortIsGoneLoadsWithItsTagsAndOneMessage)
{
    ASSERT_TRUE(closeAnswering(IDNO));
    const std::wstring path = tempFolder() + L"ferrox_gone_port.koc";
    const std::wstring file =
        L"<node name=\"Pump1\" protocol=\"1\" port=\"COM250\" speed=\"19200\" slave=\"17\" simulate=\"0\">\r\n"
        L"\t<tag name=\"Pump1.Pressure\" type=\"3\" register=\"4\" address=\"1\">\r\n"
        L"\t<tag name=\"Pump1.Flow\" type=\"3\" register=\"4\" address=\"2\">\r\n"
        L"</node>\r\n";
    writeKoc(path, file);
    writeSettings(1, path);
    process_ = remote::start(L"\"" + remote::ferroxExe() + L"\"");
    ASSERT_TRUE(process_);
    pid_ = ::GetProcessId(process_);
    // The message comes while the main window is still hidden: the only window there.
    HWND box = nullptr;
    ASSERT_TRUE(remote::waitFor([&] { return (box = fxtest::findDialog(pid_, L"Korvex.OPC")) != nullptr; }, 30s));
    ASSERT_TRUE(box);
    const auto texts = fxtest::childTexts(box);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::wstring& t) {
        return t.find(L"Pump1: The port COM250 cannot be opened: ") != std::wstring::npos;
    })) << testing::PrintToString(texts);
    answer(box, IDOK);
    ASSERT_TRUE(remote::waitFor(
        [&] {
            window_ = remote::mainWindowOf(pid_);
            return window_ && ::GetDlgItem(window_, IDC_TREE) && ::IsWindowVisible(window_);
        },
        30s));
    tree_ = ::GetDlgItem(window_, IDC_TREE);
    list_ = ::GetDlgItem(window_, IDC_LIST);
    EXPECT_TRUE(remote::waitFor([&] { return outline() == L"Korvex.OPC(Pump1(Pressure,Flow))"; }, 20s)) << outline();
    EXPECT_EQ(fxtest::treeItemImage(tree_, itemAt({L"Pump1"})), 4);
    // One message for the load, whatever the number of tags.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fxtest::findDialog(pid_, L"Korvex.OPC", window_), nullptr);

    // Its tags keep their ids, and are bad: no device stands behind them.
    clickItem({L"Pump1"});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            return monitorRows() ==
                   std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|Bad", L"Flow|Modbus RTU|Long|Bad"};
        },
        20s))
        << testing::PrintToString(monitorRows());
    // The monitor's title names the node's settings; the status bar the port being tried again.
    EXPECT_EQ(fxtest::windowText(::GetDlgItem(window_, IDC_GROUP_MONITOR)),
              L" Server monitor - Pump1: Modbus RTU, COM250, 19200 baud, slave 17, port not available ");
    EXPECT_TRUE(remote::waitFor(
        [&] { return fxtest::windowText(::GetDlgItem(window_, 0xE801)) == L"Status: no connection on COM250 - trying again"; },
        20s));
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    EXPECT_EQ(browsed(L"Pump1"), (std::vector<std::wstring>{L"Flow*", L"Pressure*", L"\"Diagnostics\""}));
    ::CoUninitialize();

    // Unchanged: it closes without a question, and the file is as it was.
    EXPECT_TRUE(closeAnswering(IDCANCEL));
    ::DeleteFileW(path.c_str());
}

TEST_F(FerroxWindow, openingAFileLoadsItAndNoOnClosingKeepsItsPath)
{
    const std::wstring path = tempFolder() + L"ferrox_open_test.koc";
    ::DeleteFileW(path.c_str());
    addNode({}, {L"Line"});
    addTags({L"Line"}, {.name = L"Level", .dataType = 2, .objectType = 2, .address = 5});
    const std::wstring built = outline();
    saveAs(path);
    command(ID_FILE_EXIT);
    ASSERT_TRUE(ended(20s));
    ::CloseHandle(process_);
    process_ = nullptr;

    writeSettings(0, L"C:\\elsewhere.koc");
    start();
    command(ID_FILE_OPEN);
    HWND open = fxtest::waitForDialog(pid_, L"Open");
    ASSERT_TRUE(open);
    fxtest::setControlText(open, fileNameCombo, path);
    fxtest::setControlText(open, fileNameEdit, path);
    fxtest::click(open, IDOK);
    EXPECT_TRUE(remote::waitFor([&] { return outline() == built; }, 20s)) << outline();

    // An opened configuration that was not changed closes without a question, and the opened
    // file is the last one.
    EXPECT_TRUE(closeAnswering(IDNO));
    EXPECT_EQ(storedPath(), path);
    ::DeleteFileW(path.c_str());
}


TEST_F(FerroxWindow, aRightClickSelectsTheItemAndOpensTheContextMenu)
{
    addNode({}, {L"Line"});
    addTags({L"Line"}, {.name = L"Level", .dataType = 2, .objectType = 2});
    select(itemAt({}));
    HTREEITEM tag = itemAt({L"Line", L"Level"});
    fxtest::clickItem(tree_, tag, true);
    HWND menu = nullptr;
    EXPECT_TRUE(remote::waitFor([&] { return (menu = fxtest::findPopupMenu(pid_)) != nullptr; }, 10s));
    EXPECT_EQ(reinterpret_cast<HTREEITEM>(::SendMessageW(tree_, TVM_GETNEXTITEM, TVGN_CARET, 0)), tag);
    if (menu)
        ::PostMessageW(window_, WM_CANCELMODE, 0, 0);
    EXPECT_TRUE(remote::waitFor([&] { return !fxtest::findPopupMenu(pid_); }, 10s));
}

} // namespace
} // namespace shelltest
