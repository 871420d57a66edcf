// The menu can only be read in the process that owns it: this window runs here, on a thread.
#include "calibro/calibro_dlg.h"
#include "korvex/korvex_controls.h"
#include "resources/calibro_resource.h"
#include "tests/calibro_window/calibro_driver.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using calibro_test::waitFor;

struct Item {
    UINT command;
    const wchar_t* text;
    // State with no description open. Except for Exit, the state while editing is the exact
    // opposite, which inState() relies on.
    bool enabledWhileClosed;
};

// In menu order, since the test walks the table and the menu together; the separator before Exit
// has no entry.
constexpr Item items[] = {
    {ID_FILE_OPEN, L"Открыть", true},       {ID_FILE_CREATE, L"Создать", true},
    {ID_FILE_SAVE, L"Сохранить", false},    {ID_FILE_SAVE_AS, L"Сохранить как", false},
    {ID_FILE_CLOSE, L"Закрыть", false},     {ID_FILE_EXIT, L"Выход", true},
};

HWND ownWindow(DWORD thread)
{
    HWND found = nullptr;
    ::EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM param) -> BOOL {
            // A longer class name is cut to 15 characters, which still cannot equal the six of
            // #32770.
            wchar_t name[16] = {};
            ::GetClassNameW(hwnd, name, 16);
            // Visible once its initialisation is over.
            if (::lstrcmpW(name, L"#32770") == 0 && ::IsWindowVisible(hwnd)) {
                *reinterpret_cast<HWND*>(param) = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool enabled(HWND window, UINT command)
{
    // For an unknown command GetMenuState returns -1, with all bits set, so a missing item counts
    // as disabled.
    return (::GetMenuState(::GetMenu(window), command, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)) == 0;
}

// Every item as the closed (or the editing) state has it; the window's thread changes them one by one.
bool inState(HWND window, bool closed)
{
    // Exit is skipped because it stays enabled in both states. Save, for example, has false in the
    // table: with `closed` false the comparison gives true, so it must be enabled.
    for (const Item& item : items)
        if (item.command != ID_FILE_EXIT && enabled(window, item.command) != (item.enabledWhileClosed == closed))
            return false;
    return true;
}

TEST(CalibroMenu, isBuiltInOrderAndGreysWhatTheStateDoesNotAllow)
{
    ASSERT_TRUE(korvex::registerControls());
    DWORD threadId = 0;
    // A window's messages are handled on the thread that created it, so the dialog is built and
    // run there while the test thread drives it.
    std::jthread ui([&] {
        threadId = ::GetCurrentThreadId();
        CCalibroDlg dialog;
        dialog.runModal();
    });
    HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return threadId != 0 && (window = ownWindow(threadId)) != nullptr; }));

    HMENU bar = ::GetMenu(window);
    ASSERT_EQ(::GetMenuItemCount(bar), 1);
    wchar_t text[64] = {};
    ::GetMenuStringW(bar, 0, text, 64, MF_BYPOSITION);
    EXPECT_STREQ(text, L"Файл");
    HMENU file = ::GetSubMenu(bar, 0);
    ASSERT_EQ(::GetMenuItemCount(file), 7);
    EXPECT_TRUE(::GetMenuState(file, 5, MF_BYPOSITION) & MF_SEPARATOR);
    // `i` counts commands and `position` counts menu places: after the separator at 5, position 6
    // takes items[5], Exit.
    for (int position = 0, i = 0; position < 7; ++position) {
        if (position == 5)
            continue;
        const Item& item = items[i++];
        EXPECT_EQ(::GetMenuItemID(file, position), item.command);
        ::GetMenuStringW(file, position, text, 64, MF_BYPOSITION);
        EXPECT_STREQ(text, item.text);
        EXPECT_EQ(enabled(window, item.command), item.enabledWhileClosed) << item.command;
    }

    ::PostMessageW(window, WM_COMMAND, ID_FILE_CREATE, 0);
    // The command is posted, so the menu is polled until the last item has changed.
    ASSERT_TRUE(waitFor([&] { return inState(window, false); }));
    EXPECT_TRUE(enabled(window, ID_FILE_EXIT));

    // A greyed command does nothing: Create again while editing keeps what was typed.
    wchar_t created[64] = {};
    ::GetDlgItemTextW(window, IDC_DEVICE_NAME, created, 64);
    ::SetDlgItemTextW(window, IDC_DEVICE_NAME, L"typed");
    ::SendMessageW(window, WM_COMMAND, ID_FILE_CREATE, 0);
    ::GetDlgItemTextW(window, IDC_DEVICE_NAME, text, 64);
    EXPECT_STREQ(text, L"typed");
    // Back as created: Close has nothing to ask about.
    ::SetDlgItemTextW(window, IDC_DEVICE_NAME, created);

    ::PostMessageW(window, WM_COMMAND, ID_FILE_CLOSE, 0);
    ASSERT_TRUE(waitFor([&] { return inState(window, true); }));
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(window, IDC_DEVICE_NAME)));

    ::PostMessageW(window, WM_COMMAND, ID_FILE_EXIT, 0);
    // Returns once runModal() has ended, which the posted Exit brings about; the window must be
    // gone by then.
    ui.join();
    EXPECT_FALSE(::IsWindow(window));
}

} // namespace
