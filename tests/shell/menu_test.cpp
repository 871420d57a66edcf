// The main window in this process, where its menus can be read (Wine reads no menu of
// another process).
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <thread>

#include "ferrox/shell/ferrox_dlg.h"
#include "tests/shell/window_fixture.h"

namespace shelltest {
namespace {

UINT stateOf(HWND window, int id)
{
    return ::GetMenuState(::GetMenu(window), static_cast<UINT>(id), MF_BYCOMMAND);
}

class InProcessWindow : public testing::Test {
protected:
    void SetUp() override
    {
        remote::closeAllFerrox();
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_INTERNET_CLASSES};
        ::InitCommonControlsEx(&icc);
    }

    // The window registered this executable as the server: ferrox.exe registers itself again.
    void TearDown() override
    {
        HANDLE process = remote::start(L"\"" + remote::ferroxExe() + L"\"");
        ASSERT_TRUE(process);
        const DWORD pid = ::GetProcessId(process);
        ::CloseHandle(process);
        EXPECT_TRUE(remote::waitFor([&] { return remote::mainWindowOf(pid) != nullptr; }, 30s));
        EXPECT_TRUE(remote::closeFerrox(pid));
    }

    // Runs the window on a thread of its own until `body` is done, then ends it with Exit.
    void withWindow(const std::function<void(HWND)>& body)
    {
        std::thread ui([] {
            ferrox::CFerroxDlg window(0);
            window.runModal();
        });
        HWND window = nullptr;
        ASSERT_TRUE(remote::waitFor([&] { return (window = remote::mainWindowOf(::GetCurrentProcessId())); }, 30s));
        body(window);
        // Exit asks about the changes the body made: not saved.
        ::PostMessageW(window, WM_COMMAND, ID_FILE_EXIT, 0);
        remote::waitFor(
            [&] {
                if (HWND question = fxtest::findDialog(::GetCurrentProcessId(), L"Korvex.OPC", window))
                    fxtest::click(question, IDNO);
                return !::IsWindow(window);
            },
            20s);
        ui.join();
    }
};

TEST_F(InProcessWindow, theFileMenuFollowsAdditionsAndTheLoadLastSetting)
{
    writeSettings(0, std::nullopt);
    withWindow([](HWND window) {
        EXPECT_EQ(stateOf(window, ID_FILE_OPEN) & (MF_GRAYED | MF_DISABLED), 0u);
        EXPECT_EQ(stateOf(window, ID_FILE_NEW) & (MF_GRAYED | MF_DISABLED), 0u);
        EXPECT_NE(stateOf(window, ID_FILE_SAVE) & MF_GRAYED, 0u);
        EXPECT_EQ(stateOf(window, ID_FILE_ALWAYS_LOAD_LAST) & MF_CHECKED, 0u);

        ::PostMessageW(window, WM_COMMAND, ID_FILE_ALWAYS_LOAD_LAST, 0);
        EXPECT_TRUE(remote::waitFor([&] { return (stateOf(window, ID_FILE_ALWAYS_LOAD_LAST) & MF_CHECKED) != 0; }, 10s));

        // An empty node added through the dialog.
        ::PostMessageW(window, WM_COMMAND, ID_TREE_ADD_NODE, 0);
        HWND dialog = fxtest::waitForDialog(::GetCurrentProcessId(), L"Add node");
        ASSERT_TRUE(dialog);
        fxtest::setControlText(dialog, IDC_NODE_NAME, L"Line");
        fxtest::chooseComboEntry(dialog, IDC_NODE_PROTOCOL, 2);
        fxtest::click(dialog, IDOK);
        EXPECT_TRUE(remote::waitFor([&] { return (stateOf(window, ID_FILE_SAVE) & MF_GRAYED) == 0; }, 10s));
        // New and Open stay offered: they ask about the unsaved changes first.
        EXPECT_EQ(stateOf(window, ID_FILE_OPEN) & (MF_GRAYED | MF_DISABLED), 0u);
        EXPECT_EQ(stateOf(window, ID_FILE_NEW) & (MF_GRAYED | MF_DISABLED), 0u);
    });
    EXPECT_EQ(storedFlag(), 1u);

    // The next window starts with the stored mark.
    withWindow([](HWND window) {
        EXPECT_NE(stateOf(window, ID_FILE_ALWAYS_LOAD_LAST) & MF_CHECKED, 0u);
        EXPECT_EQ(stateOf(window, ID_VIEW_HIDE) & (MF_GRAYED | MF_DISABLED), 0u);
        // The menus' mnemonics.
        HMENU bar = ::GetMenu(window);
        wchar_t title[32] = {};
        for (int i = 0; i < 2; ++i) {
            ::GetMenuStringW(bar, static_cast<UINT>(i), title, 32, MF_BYPOSITION);
            EXPECT_NE(std::wstring(title).find(L'&'), std::wstring::npos) << i;
        }
    });
    writeSettings(0, std::nullopt);
}

} // namespace
} // namespace shelltest
