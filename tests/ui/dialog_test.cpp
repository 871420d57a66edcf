/*
 * Runs real modal dialogs from one template and checks how the ui layer handles accelerators, the
 * help key, menus, tooltips, combo boxes and placement. Each dialog sets itself up in onInitDialog
 * and posts messages to its own queue; its handlers record what arrives, and the test compares the
 * records after runModal returns. The posted commandQuit has to come last, because it is what ends
 * the modal loop; without it the test would hang.
 */
#include "ui/accelerators.h"
#include "ui/controls.h"
#include "ui/dialog.h"
#include "ui/menu.h"
#include "ui/tooltip.h"

#include "ui_test_resource.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr UINT commandRefresh = 40001;
constexpr UINT commandQuit = 40002;

// Records what reaches it; everything it does is driven by messages posted to its own queue.
class TestDialog : public ui::Dialog {
public:
    // keys_ is built before the constructor body runs, so its handle already exists when it is
    // given to the base, and it lives as long as the dialog.
    TestDialog() : ui::Dialog(IDD_UI_TEST), keys_{{FVIRTKEY, VK_F5, commandRefresh}} { setAccelerators(keys_.get()); }

    std::vector<int> commands;
    std::vector<int> helpFor;
    // The client area before and after the menu bar is attached, to show that the bar took none of
    // its height.
    RECT clientBefore{};
    RECT clientAfter{};
    int tools = 0;
    bool greyed = false;
    std::wstring inserted;

protected:
    BOOL onInitDialog() override
    {
        ::GetClientRect(hwnd(), &clientBefore);
        ui::Menu file = ui::Menu::popup();
        file.item(commandRefresh, L"Refresh").separator().item(commandQuit, L"Quit");
        ui::Menu bar = ui::Menu::bar();
        bar.popup(std::move(file), L"File");
        EXPECT_TRUE(bar.attachTo(hwnd()));
        // After attaching, the window owns the menu, so the wrapper is expected to have let go of
        // it.
        EXPECT_FALSE(bar);
        ::GetClientRect(hwnd(), &clientAfter);
        // Greyed just long enough to read the state back, then enabled again.
        ui::enableMenuCommand(hwnd(), commandQuit, false);
        greyed = (::GetMenuState(::GetMenu(hwnd()), commandQuit, MF_BYCOMMAND) & MF_GRAYED) != 0;
        ui::enableMenuCommand(hwnd(), commandQuit, true);

        hints_.create(hwnd());
        hints_.addTool(item(IDC_UI_EDIT), L"first");
        // A second hint for the same control must replace the first, so the tool count is expected
        // to be 1.
        hints_.addTool(item(IDC_UI_EDIT), L"replaced");
        tools = static_cast<int>(::SendMessageW(hints_.hwnd(), TTM_GETTOOLCOUNT, 0, 0));

        const ui::ComboBox list(hwnd(), IDC_UI_LIST);
        // Position 0 inserts in front and -1 appends: b, then a before it, then c at the end gives
        // a, b, c.
        list.insert(0, L"b");
        list.insert(0, L"a");
        list.insert(-1, L"c");
        // Index 7 lies outside the three entries, so it must leave nothing selected.
        list.select(7);
        EXPECT_EQ(list.selection(), -1);
        list.select(2);
        EXPECT_EQ(list.selection(), 2);
        EXPECT_EQ(list.count(), 3);
        wchar_t text[8] = {};
        ::SendMessageW(list.hwnd(), CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
        inserted = text;

        // The loop runs these in order once the window shows.
        ::PostMessageW(item(IDC_UI_EDIT), WM_KEYDOWN, VK_F5, 1);
        ::PostMessageW(item(IDC_UI_EDIT), WM_KEYDOWN, VK_F1, 1);
        ::PostMessageW(item(IDC_UI_EDIT), WM_KEYDOWN, VK_F1, 1 | (1 << 30)); // held: no second request
        ::PostMessageW(hwnd(), WM_COMMAND, commandQuit, 0);
        return TRUE;
    }
    bool onCommand(int id, int notifyCode, HWND control) override
    {
        // Menu, accelerator and posted commands come without a control handle. Notifications from
        // the controls have one and are left out, so the recorded list stays exact.
        if (!control)
            commands.push_back(id);
        if (id == static_cast<int>(commandQuit)) {
            endDialog(42);
            return true;
        }
        return ui::Dialog::onCommand(id, notifyCode, control);
    }
    bool onMessage(UINT message, WPARAM, LPARAM lParam, INT_PTR& result) override
    {
        if (message != WM_HELP)
            return false;
        // For the help key, iCtrlId names the control that had the focus, here the one the key was
        // posted to.
        helpFor.push_back(reinterpret_cast<const HELPINFO*>(lParam)->iCtrlId);
        result = TRUE;
        return true;
    }
    bool preTranslateMessage(MSG& message) override
    {
        // Relayed first, so that the tooltip also sees a message that the help key then consumes.
        hints_.relayEvent(message);
        return ui::translateHelpKey(hwnd(), message);
    }
    // The tooltip window goes with the dialog window, while the C++ object lives on for the test
    // to read.
    void onDestroy() override { hints_.destroy(); }

private:
    ui::Accelerators keys_;
    ui::Tooltip hints_;
};

TEST(DialogLayer, theModalLoopTranslatesAcceleratorsAndTheHelpKeyAndEndsWithTheGivenResult)
{
    TestDialog dialog;
    EXPECT_EQ(dialog.runModal(), 42);
    EXPECT_EQ(dialog.hwnd(), nullptr);
    // F5 arrives through the accelerator table, with the notification code 1.
    EXPECT_EQ(dialog.commands, (std::vector<int>{static_cast<int>(commandRefresh), static_cast<int>(commandQuit)}));
    // F1 was posted twice, but the repeat has bit 30 set (key already down), so one request is
    // expected.
    EXPECT_EQ(dialog.helpFor, std::vector<int>{IDC_UI_EDIT});
}

TEST(DialogLayer, aMenuBarKeepsTheClientAreaAndAToolHasOneHint)
{
    TestDialog dialog;
    dialog.runModal();
    EXPECT_EQ(dialog.clientAfter.bottom - dialog.clientAfter.top, dialog.clientBefore.bottom - dialog.clientBefore.top);
    EXPECT_EQ(dialog.tools, 1);
    EXPECT_TRUE(dialog.greyed);
    EXPECT_EQ(dialog.inserted, L"a");
}

// Records where it opened and how many entries its list shows when dropped, then ends.
class PlacedDialog : public ui::Dialog {
public:
    PlacedDialog() : ui::Dialog(IDD_UI_TEST) {}
    RECT placed{};
    int droppedRows = 0;

protected:
    BOOL onInitDialog() override
    {
        const ui::ComboBox list(hwnd(), IDC_UI_LIST);
        for (int i = 0; i < 20; ++i)
            list.insert(-1, L"entry " + std::to_wstring(i));
        ::PostMessageW(hwnd(), WM_COMMAND, commandQuit, 0);
        return TRUE;
    }
    bool onCommand(int id, int notifyCode, HWND control) override
    {
        // Measured in the posted command rather than in onInitDialog, so that the dialog has
        // reached its final place.
        if (id != static_cast<int>(commandQuit))
            return ui::Dialog::onCommand(id, notifyCode, control);
        ::GetWindowRect(hwnd(), &placed);
        HWND list = item(IDC_UI_LIST);
        RECT dropped{};
        ::SendMessageW(list, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
        RECT field{};
        ::GetWindowRect(list, &field);
        const auto entry = ::SendMessageW(list, CB_GETITEMHEIGHT, 0, 0);
        // The dropped rectangle includes the closed field, which is taken off first: 160 high with
        // a field of 24 and entries of 16 gives 136 / 16 = 8 whole rows. An entry height of 0 or
        // an error counts as no rows.
        droppedRows = entry > 0 ? static_cast<int>((dropped.bottom - dropped.top - (field.bottom - field.top)) / entry) : 0;
        endDialog(0);
        return true;
    }
};

// A template's list one row tall when dropped still shows eight of its entries.
TEST(DialogLayer, aDropDownListShowsEightEntries)
{
    PlacedDialog dialog;
    dialog.runModal();
    EXPECT_GE(dialog.droppedRows, 8);
}

TEST(DialogLayer, aDialogOpensCentredOverItsOwnerAndWholeOnTheScreen)
{
    const RECT screen{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    // The first owner's centre is (600, 400). The second's is (-200, -150), off the screen, so
    // there the dialog cannot be centred and only the screen bounds are checked.
    const struct {
        const char* name;
        RECT owner;
        bool centred;
    } cases[] = {
        {"in the middle", {300, 200, 900, 600}, true},
        {"at the top left corner", {-500, -400, 100, 100}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HWND owner = ::CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, c.owner.left, c.owner.top,
                                       c.owner.right - c.owner.left, c.owner.bottom - c.owner.top, nullptr, nullptr,
                                       nullptr, nullptr);
        ASSERT_TRUE(owner);
        PlacedDialog dialog;
        dialog.runModal(owner);
        const RECT& r = dialog.placed;
        if (c.centred) {
            // One pixel of tolerance, because halving an odd sum rounds.
            EXPECT_LE(std::abs((r.left + r.right) / 2 - (c.owner.left + c.owner.right) / 2), 1);
            EXPECT_LE(std::abs((r.top + r.bottom) / 2 - (c.owner.top + c.owner.bottom) / 2), 1);
        }
        EXPECT_GE(r.left, screen.left);
        EXPECT_GE(r.top, screen.top);
        EXPECT_LE(r.right, screen.right);
        EXPECT_LE(r.bottom, screen.bottom);
        ::DestroyWindow(owner);
    }
}

} // namespace
