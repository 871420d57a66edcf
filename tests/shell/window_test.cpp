/*
 * Drives the running program's main window from the test process: menu commands, clicks and window
 * messages go in, and window state, control text, stored settings and process lists are read back.
 * The program answers in its own time, so checks that follow a command mostly poll with a time
 * limit instead of reading once. The tests work on the handles held by the FerroxWindow fixture,
 * and the two that end the program close process_ and null it themselves. The two dialog tests
 * that add to the tree cancel, then check that the outline still holds just the root.
 */
#include "tests/shell/window_fixture.h"

#include <objbase.h>

#include <thread>
#include <vector>

#include "ferrox/shell/server_identity.h"
#include "fxl/com_ptr.h"
#include "tests/support/shutdown_sink.h"
#include "tools/opc_client/client.h"

namespace shelltest {
namespace {

using fxl::ComPtr;

// Runs the executable again while the first copy is out of sight. The second process has to end by
// itself with code 0, the window has to be back on screen, and the process list has to hold just
// the first pid.
TEST_F(FerroxWindow, aSecondStartBringsBackTheRunningWindowAndEnds)
{
    struct Case {
        const char* name;
        bool hide;
    };
    const Case cases[] = {
        {"hidden by its menu", true},
        {"minimised", false},
    };
    // Both cases use the same window, so the second one starts from the state that the first one
    // brought back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hide)
            command(ID_VIEW_HIDE);
        else
            ::ShowWindow(window_, SW_MINIMIZE);
        // Two tests are needed because a minimised window still counts as visible: hiding shows in
        // IsWindowVisible, minimising in IsIconic. Without the wait the second copy could start
        // while the window is still up, and the check for its return would prove nothing.
        ASSERT_TRUE(remote::waitFor([&] { return !::IsWindowVisible(window_) || ::IsIconic(window_); }, 10s));

        // The quotes keep a path with spaces together as one program name.
        HANDLE second = remote::start(L"\"" + remote::ferroxExe() + L"\"");
        ASSERT_TRUE(second);
        EXPECT_EQ(::WaitForSingleObject(second, 30000), WAIT_OBJECT_0);
        // Starts at 1 so that a failed GetExitCodeProcess cannot pass as success. A process still
        // running after the wait would give STILL_ACTIVE, which is not 0 either.
        DWORD code = 1;
        ::GetExitCodeProcess(second, &code);
        ::CloseHandle(second);
        EXPECT_EQ(code, 0u);

        EXPECT_TRUE(remote::waitFor([&] { return ::IsWindowVisible(window_) && !::IsIconic(window_); }, 10s));
        EXPECT_EQ(remote::ferroxProcesses(), std::vector<DWORD>{pid_});
    }
}

// Two connections to the same server each advise a shutdown sink, one of which is given an event
// to wait on. Closing the window must reach both sinks and still end the process in bounded time.
TEST_F(FerroxWindow, closingTheWindowTellsEveryAdvisedClientEvenWhenOneHangs)
{
    // In the multithreaded apartment, calls to the sinks arrive on COM's own threads, so this
    // thread can block in ended() without pumping messages.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    fxtest::ShutdownSink answering;
    fxtest::ShutdownSink hanging;
    // Manual reset and unsignalled at first: it is set only after the checks, and it stays set for
    // any thread that waits later.
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hanging.hold = release;
    {
        // The inner block releases the server pointers before CoUninitialize, which must come
        // after the last use of COM here.
        auto first = opcclient::connect(opcclient::resolveServer(ferrox::serverProgId));
        auto second = opcclient::connect(opcclient::resolveServer(ferrox::serverProgId));
        // Both connections must have reached the process that owns the window. A further server
        // process would get no WM_CLOSE from this test.
        ASSERT_EQ(remote::ferroxProcesses(), std::vector<DWORD>{pid_});
        std::vector<ComPtr<IConnectionPoint>> points;
        for (auto* server : {&first, &second}) {
            auto container = ComPtr<IConnectionPointContainer>::queryFrom(server->raw());
            ASSERT_TRUE(container);
            ComPtr<IConnectionPoint> point;
            ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, point.put()), S_OK);
            points.push_back(point);
        }
        DWORD cookie = 0;
        // The hanging sink sits on the first connection, so a server that tells its clients one by
        // one in that order would meet the hang before the answering client.
        ASSERT_EQ(points[0]->Advise(&hanging, &cookie), S_OK);
        ASSERT_EQ(points[1]->Advise(&answering, &cookie), S_OK);

        const auto closed = std::chrono::steady_clock::now();
        ::PostMessageW(window_, WM_CLOSE, 0, 0);
        // The hanging client holds the server at most a second, whatever the machine's load
        // adds to the rest of the end.
        EXPECT_TRUE(ended(20s));
        const auto took = std::chrono::steady_clock::now() - closed;
        // The limit is below the 20 s of the wait, so an end after 17 s, say, passes the wait but
        // fails here with the measured time.
        EXPECT_LT(took, 15s);
        EXPECT_EQ(answering.requests, 1);
        EXPECT_EQ(hanging.requests, 1);
        EXPECT_FALSE(answering.reason().empty());
        ::SetEvent(release);
        points.clear();
    }
    ::CloseHandle(process_);
    // Leaves no closed handle behind in the fixture's member.
    process_ = nullptr;
    ::CoUninitialize();
    ::CloseHandle(release);
}

TEST_F(FerroxWindow, theFileDialogsWorkFromTheMultithreadedWindow)
{
    command(ID_FILE_OPEN);
    HWND open = fxtest::waitForDialog(pid_, L"Open");
    ASSERT_TRUE(open);
    fxtest::click(open, IDCANCEL);
    // The first dialog has to be gone before saveAs starts, so that the two do not overlap.
    ASSERT_TRUE(remote::waitFor([&] { return !fxtest::findDialog(pid_, L"Open"); }, 10s));

    // Any file left from an earlier run is deleted first; otherwise the existence check below
    // could pass without a save.
    const std::wstring path = tempFolder() + L"ferrox_window_test.koc";
    ::DeleteFileW(path.c_str());
    saveAs(path);
    EXPECT_TRUE(remote::waitFor([&] { return storedPath() == path; }, 10s)) << testing::PrintToString(storedPath());
    EXPECT_NE(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    ::DeleteFileW(path.c_str());
}

TEST_F(FerroxWindow, alwaysLoadLastConfigurationTogglesItsRegistryValue)
{
    // The first toggle must give 1, and the next two show that it goes both ways. Waiting for each
    // value before the next command keeps the toggles from running into one another.
    for (DWORD expected : {1u, 0u, 1u}) {
        command(ID_FILE_ALWAYS_LOAD_LAST);
        EXPECT_TRUE(remote::waitFor([&] { return storedFlag() == expected; }, 10s)) << expected;
    }
}

TEST_F(FerroxWindow, theAddNodeDialogShowsTheFieldsOfTheChosenProtocol)
{
    select(fxtest::treeRoot(tree_));
    command(ID_TREE_ADD_NODE);
    HWND dialog = fxtest::waitForDialog(pid_, L"Add node");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(fxtest::comboEntries(dialog, IDC_NODE_PROTOCOL),
              (std::vector<std::wstring>{L"Modbus RTU", L"Modbus TCP", L"Empty node"}));
    EXPECT_EQ(fxtest::comboChoice(dialog, IDC_NODE_PROTOCOL), 0);
    EXPECT_EQ(fxtest::comboEntries(dialog, IDC_NODE_SPEED),
              (std::vector<std::wstring>{L"9600", L"19200", L"38400", L"57600", L"115200"}));
    EXPECT_EQ(fxtest::controlText(dialog, IDC_NODE_SPEED), L"9600");
    EXPECT_EQ(fxtest::controlText(dialog, IDC_NODE_SLAVE), L"1");
    // Only ports that are there: the prefix maps COM16 for the polling benchmark, whose link
    // exists only while it runs.
    const auto ports = fxtest::comboEntries(dialog, IDC_NODE_PORT);
    EXPECT_EQ(std::find(ports.begin(), ports.end(), L"COM16"), ports.end()) << testing::PrintToString(ports);
    // An empty list has no selection, which reads as -1; with two ports, for instance, the first
    // is chosen and the index is 0.
    EXPECT_EQ(fxtest::comboChoice(dialog, IDC_NODE_PORT), ports.empty() ? -1 : 0);
    EXPECT_EQ(fxtest::controlText(dialog, IDC_NODE_TCP_PORT), L"502");
    EXPECT_EQ(fxtest::controlText(dialog, IDC_NODE_ASIDE_AFTER), L"3");
    EXPECT_EQ(fxtest::controlText(dialog, IDC_NODE_ASIDE_FOR), L"10");

    // One flag stands for controls that appear together: port also covers the speed, ip the TCP
    // port, and slave both aside fields. portLabel is separate because the two Modbus protocols
    // share that label with different texts.
    struct Shown {
        int choice;
        bool port, ip, portLabel, slave;
        const wchar_t* label;
    };
    // The first protocol comes again at the end to show that fields hidden by the others return.
    const Shown cases[] = {
        {0, true, false, true, true, L"Port:"},
        {1, false, true, true, true, L"IP:"},
        {2, false, false, false, false, nullptr},
        {0, true, false, true, true, L"Port:"},
    };
    for (const Shown& c : cases) {
        SCOPED_TRACE(c.choice);
        // In the first row both sides are 0, so nothing is chosen and the dialog is checked as it
        // opened. In the last row the combo stands at 2, so 0 is chosen anew.
        if (c.choice != 0 || fxtest::comboChoice(dialog, IDC_NODE_PROTOCOL) != 0)
            fxtest::chooseComboEntry(dialog, IDC_NODE_PROTOCOL, c.choice);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_PORT), c.port);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_SPEED), c.port);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_SPEED_LABEL), c.port);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_IP), c.ip);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_TCP_PORT), c.ip);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_TCP_PORT_LABEL), c.ip);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_PORT_LABEL), c.portLabel);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_SLAVE), c.slave);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_SLAVE_LABEL), c.slave);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_ASIDE_AFTER), c.slave);
        EXPECT_EQ(fxtest::isVisible(dialog, IDC_NODE_ASIDE_FOR), c.slave);
        // The empty node hides the label, so its text is left unchecked.
        if (c.label) {
            EXPECT_EQ(fxtest::controlText(dialog, IDC_NODE_PORT_LABEL), c.label);
        }
    }
    fxtest::click(dialog, IDCANCEL);
    EXPECT_TRUE(remote::waitFor([&] { return !fxtest::findDialog(pid_, L"Add node"); }, 10s));
    EXPECT_EQ(outline(), L"Korvex.OPC");
}

TEST_F(FerroxWindow, theAddTagDialogSwitchesBetweenOneTagAndASeries)
{
    select(fxtest::treeRoot(tree_));
    command(ID_TREE_ADD_TAGS);
    HWND dialog = fxtest::waitForDialog(pid_, L"Add tag");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, IDC_TAG_SINGLE), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(fxtest::comboEntries(dialog, IDC_TAG_TYPE),
              (std::vector<std::wstring>{L"Byte", L"Long", L"Float", L"Double", L"Short", L"Word", L"DWord", L"LLong",
                                         L"Boolean", L"String"}));
    EXPECT_EQ(fxtest::comboChoice(dialog, IDC_TAG_TYPE), 0);
    EXPECT_EQ(fxtest::comboEntries(dialog, IDC_TAG_OBJECT),
              (std::vector<std::wstring>{L"Coil", L"Discrete input", L"Holding register", L"Input register"}));
    EXPECT_EQ(fxtest::comboChoice(dialog, IDC_TAG_OBJECT), 0);
    EXPECT_EQ(fxtest::controlText(dialog, IDC_TAG_ADDRESS), L"0");
    // The root has no device: no object type, no address, no registers to read; units it may have.
    for (int id : {IDC_TAG_OBJECT, IDC_TAG_OBJECT_LABEL, IDC_TAG_ADDRESS, IDC_TAG_ADDRESS_LABEL, IDC_TAG_ENCODING,
                   IDC_TAG_ORDER, IDC_TAG_BIT, IDC_TAG_LENGTH, IDC_TAG_SWAP, IDC_TAG_SCALE, IDC_TAG_RAW_LOW,
                   IDC_TAG_TO_DEVICE})
        EXPECT_FALSE(fxtest::isEnabled(dialog, id)) << id;
    EXPECT_TRUE(fxtest::isEnabled(dialog, IDC_TAG_UNITS));

    struct Mode {
        int button;
        bool series;
        const wchar_t* nameLabel;
        const wchar_t* addressLabel;
    };
    // Going back to the single tag shows that the series fields are disabled again and the labels
    // restored.
    for (const Mode& m : {Mode{IDC_TAG_SINGLE, false, L"Name:", L"Address:"},
                          Mode{IDC_TAG_MULTIPLE, true, L"Prefix name:", L"Start address:"},
                          Mode{IDC_TAG_SINGLE, false, L"Name:", L"Address:"}}) {
        // SendMessageW returns only after the dialog has handled the click, so the state can be
        // read without polling.
        SCOPED_TRACE(m.series);
        ::SendMessageW(::GetDlgItem(dialog, m.button), BM_CLICK, 0, 0);
        for (int id : {IDC_TAG_COUNT, IDC_TAG_COUNT_LABEL, IDC_TAG_START, IDC_TAG_START_LABEL})
            EXPECT_EQ(fxtest::isEnabled(dialog, id), m.series) << id;
        EXPECT_EQ(fxtest::controlText(dialog, IDC_TAG_NAME_LABEL), m.nameLabel);
        // The label text follows the mode even though the root keeps the address controls
        // disabled.
        EXPECT_EQ(fxtest::controlText(dialog, IDC_TAG_ADDRESS_LABEL), m.addressLabel);
    }
    fxtest::click(dialog, IDCANCEL);
    EXPECT_TRUE(remote::waitFor([&] { return !fxtest::findDialog(pid_, L"Add tag"); }, 10s));
    EXPECT_EQ(outline(), L"Korvex.OPC");
}

TEST_F(FerroxWindow, resizingLaysTheControlsOutAlongTheClientArea)
{
    EXPECT_EQ(outline(), L"Korvex.OPC");
    EXPECT_EQ(fxtest::treeItemImage(tree_, fxtest::treeRoot(tree_)), 0);
    // Two different sizes, so at least one of them is a real change whatever size the window had.
    for (SIZE size : {SIZE{900, 600}, SIZE{1000, 700}}) {
        ::SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
        RECT client{};
        // The list's width is the sign that the layout has run. The client area is read again on
        // each try, as it may still be changing too.
        ASSERT_TRUE(remote::waitFor(
            [&] {
                ::GetClientRect(window_, &client);
                RECT list{};
                ::GetWindowRect(list_, &list);
                return list.right - list.left == client.right - 321;
            },
            10s));
        // Gives left, top, width and height in client coordinates. MapWindowPoints takes the RECT
        // as two points, hence the count of 2.
        auto inClient = [&](int id) {
            RECT r{};
            ::GetWindowRect(::GetDlgItem(window_, id), &r);
            ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
            return std::vector<LONG>{r.left, r.top, r.right - r.left, r.bottom - r.top};
        };
        const LONG right = client.right, bottom = client.bottom;
        // The left pane keeps its width of 270 and only the right one grows. The list begins at
        // 300 and is right - 321 wide, so it ends 21 short of the client's edge, inside the group
        // that ends 10 short of it.
        EXPECT_EQ(inClient(IDC_GROUP_OVERVIEW), (std::vector<LONG>{11, 11, 270, bottom - 39}));
        EXPECT_EQ(inClient(IDC_TREE), (std::vector<LONG>{20, 29, 251, bottom - 68}));
        EXPECT_EQ(inClient(IDC_GROUP_MONITOR), (std::vector<LONG>{290, 11, right - 300, bottom - 39}));
        EXPECT_EQ(inClient(IDC_LIST), (std::vector<LONG>{300, 29, right - 321, bottom - 68}));
        const double w = right - 321;
        // Widths are cut to whole pixels. For a client 884 wide, w is 563 and the columns are 194,
        // 122, 102 and 102.
        const int widths[] = {static_cast<int>(w / 2.9), static_cast<int>(w / 4.6), static_cast<int>(w / 5.5),
                              static_cast<int>(w / 5.5)};
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(::SendMessageW(list_, LVM_GETCOLUMNWIDTH, c, 0), widths[c]) << c;
    }
}

TEST_F(FerroxWindow, clickingTheRootWithoutTagsShowsOneRowWithItsProtocol)
{
    fxtest::clickItem(tree_, fxtest::treeRoot(tree_));
    // Asserted, since the reads below need row 0 to exist.
    ASSERT_TRUE(remote::waitFor([&] { return fxtest::listRowCount(list_) == 1; }, 10s));
    EXPECT_EQ(fxtest::listText(list_, 0, 0), L"");
    EXPECT_EQ(fxtest::listText(list_, 0, 1), L"None");
    EXPECT_EQ(fxtest::listImage(list_, 0), 1);
}

TEST_F(FerroxWindow, exitEndsTheProgramAtOnce)
{
    // No client is connected here, so the end does not depend on any shutdown call being answered.
    command(ID_FILE_EXIT);
    EXPECT_TRUE(ended(20s));
    ::CloseHandle(process_);
    process_ = nullptr;
}

} // namespace
} // namespace shelltest
