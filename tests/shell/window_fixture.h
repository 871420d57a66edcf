#pragma once
// A running ferrox.exe with a known set of settings, driven from the test's process.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <optional>
#include <vector>
#include <string>

#include "ferrox/shell/settings.h"
#include "resources/ferrox_resource.h"
#include "tests/support/ferrox_process.h"
#include "tests/support/window_driver.h"

namespace shelltest {

using namespace std::chrono_literals;

inline void writeSettings(std::optional<DWORD> alwaysLoadLast, std::optional<std::wstring> lastPath)
{
    ASSERT_TRUE(remote::writeSettings(alwaysLoadLast, std::move(lastPath)));
}

inline std::optional<DWORD> storedFlag()
{
    DWORD value = 0, size = 4;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, ferrox::settingsKey, L"opcAlwaysLoadLast", RRF_RT_REG_DWORD, nullptr,
                       &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

inline std::optional<std::wstring> storedPath()
{
    wchar_t text[600] = {};
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, ferrox::settingsKey, L"opcLastCfg", RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(text);
}

inline std::wstring tempFolder()
{
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    return dir;
}

class FerroxWindow : public testing::Test {
protected:
    void SetUp() override
    {
        remote::closeAllFerrox();
        writeSettings(0, std::nullopt);
        start();
    }

    void TearDown() override
    {
        closeAnswering(IDNO);
        remote::closeAllFerrox();
        remote::forgetLastConfiguration();
    }

    // Starts ferrox.exe and waits for its window.
    void start()
    {
        process_ = remote::start(L"\"" + remote::ferroxExe() + L"\"");
        ASSERT_TRUE(process_);
        pid_ = ::GetProcessId(process_);
        ASSERT_TRUE(remote::waitFor(
            [&] {
                window_ = remote::mainWindowOf(pid_);
                return window_ && ::IsWindowVisible(window_);
            },
            30s));
        tree_ = ::GetDlgItem(window_, IDC_TREE);
        list_ = ::GetDlgItem(window_, IDC_LIST);
    }

    // Closes the window, answering the save question with `answer` when it comes; true when
    // the process ended with exit code 0.
    bool closeAnswering(int answer)
    {
        if (!process_)
            return true;
        ::PostMessageW(window_, WM_CLOSE, 0, 0);
        bool ended = false;
        remote::waitFor(
            [&] {
                if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0)
                    return ended = true;
                if (HWND question = fxtest::findDialog(pid_, L"Korvex.OPC", window_))
                    fxtest::click(question, answer);
                return false;
            },
            20s);
        DWORD code = 1;
        ::GetExitCodeProcess(process_, &code);
        ::CloseHandle(process_);
        process_ = nullptr;
        return ended && code == 0;
    }

    bool ended(std::chrono::milliseconds limit)
    {
        return ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

    void command(int id) { ::PostMessageW(window_, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

    void select(HTREEITEM item) { ::SendMessageW(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)); }

    std::wstring outline() { return fxtest::treeOutline(tree_); }

    HTREEITEM itemAt(const std::vector<std::wstring>& path) { return fxtest::treeItemAt(tree_, path); }

    // Opens a context-menu dialog on the item at `path`.
    HWND openDialog(const std::vector<std::wstring>& path, int commandId, const std::wstring& caption)
    {
        HTREEITEM item = itemAt(path);
        EXPECT_TRUE(item) << testing::PrintToString(path);
        select(item);
        command(commandId);
        HWND dialog = fxtest::waitForDialog(pid_, caption);
        EXPECT_TRUE(dialog) << testing::PrintToString(caption);
        return dialog;
    }

    // Presses OK and waits until the dialog is gone.
    void confirm(HWND dialog, const std::wstring& caption)
    {
        fxtest::click(dialog, IDOK);
        EXPECT_TRUE(remote::waitFor([&] { return !fxtest::findDialog(pid_, caption); }, 10s));
    }

    struct Node {
        std::wstring name;
        int protocol = 2; // the index in the dialog's list: "Empty node"
        std::wstring port;
        std::wstring speed = L"9600";
        std::wstring slave = L"1";
        bool simulate = false;
        std::wstring tcpPort; // Modbus TCP: the TCP port field; empty leaves it as it is
        bool refused = false;  // the addition is expected to fail: the dialog stays open
        std::wstring asideAfter; // the set-aside fields; empty leaves them as they are
        std::wstring asideFor;
    };
    // With `refused`, OK is pressed and the dialog, which stays open, is returned.
    HWND addNode(const std::vector<std::wstring>& parent, const Node& node)
    {
        HWND d = openDialog(parent, ID_TREE_ADD_NODE, L"Add node");
        if (!d)
            return nullptr;
        fxtest::setControlText(d, IDC_NODE_NAME, node.name);
        fxtest::chooseComboEntry(d, IDC_NODE_PROTOCOL, node.protocol);
        if (!node.port.empty()) {
            const auto ports = fxtest::comboEntries(d, IDC_NODE_PORT);
            const auto at = std::find(ports.begin(), ports.end(), node.port);
            EXPECT_NE(at, ports.end()) << testing::PrintToString(node.port);
            if (at == ports.end())
                return nullptr;
            ::SendMessageW(::GetDlgItem(d, IDC_NODE_PORT), CB_SETCURSEL, at - ports.begin(), 0);
        }
        fxtest::setControlText(d, IDC_NODE_SPEED, node.speed);
        fxtest::setControlText(d, IDC_NODE_SLAVE, node.slave);
        if (!node.tcpPort.empty())
            fxtest::setControlText(d, IDC_NODE_TCP_PORT, node.tcpPort);
        if (!node.asideAfter.empty())
            fxtest::setControlText(d, IDC_NODE_ASIDE_AFTER, node.asideAfter);
        if (!node.asideFor.empty())
            fxtest::setControlText(d, IDC_NODE_ASIDE_FOR, node.asideFor);
        if (node.simulate)
            ::SendMessageW(::GetDlgItem(d, IDC_NODE_SIMULATE), BM_CLICK, 0, 0);
        if (node.refused) {
            ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return d;
        }
        confirm(d, L"Add node");
        return nullptr;
    }

    // A message box of Ferrox (its caption is the main window's), once it is there; null after 10 s.
    HWND ferroxMessage()
    {
        HWND box = nullptr;
        remote::waitFor([&] { return (box = fxtest::findDialog(pid_, L"Korvex.OPC", window_)) != nullptr; }, 10s);
        return box;
    }

    // The message box that comes now holds `text` as one of its texts; it is answered OK.
    void expectMessage(const std::wstring& text)
    {
        HWND box = ferroxMessage();
        ASSERT_TRUE(box);
        const auto texts = fxtest::childTexts(box);
        EXPECT_TRUE(std::find(texts.begin(), texts.end(), text) != texts.end()) << testing::PrintToString(texts);
        answer(box, IDOK);
    }

    // Answers a message box and waits until it is gone.
    void answer(HWND box, int button)
    {
        fxtest::click(box, button);
        EXPECT_TRUE(remote::waitFor([&] { return !::IsWindow(box); }, 10s));
    }

    struct Tags {
        std::wstring name;
        int dataType = 1; // index: Byte, Long, Float, Double
        int objectType = 2; // index: Coil, Discrete input, Holding register, Input register
        int address = 0;
        int count = 0; // a series when not 0
        int startNumber = 0;
    };
    void addTags(const std::vector<std::wstring>& parent, const Tags& tags)
    {
        HWND d = openDialog(parent, ID_TREE_ADD_TAGS, L"Add tag");
        if (!d)
            return;
        if (tags.count)
            ::SendMessageW(::GetDlgItem(d, IDC_TAG_MULTIPLE), BM_CLICK, 0, 0);
        fxtest::setControlText(d, IDC_TAG_NAME, tags.name);
        fxtest::chooseComboEntry(d, IDC_TAG_TYPE, tags.dataType);
        fxtest::chooseComboEntry(d, IDC_TAG_OBJECT, tags.objectType);
        fxtest::setControlText(d, IDC_TAG_ADDRESS, std::to_wstring(tags.address));
        if (tags.count) {
            fxtest::setControlText(d, IDC_TAG_COUNT, std::to_wstring(tags.count));
            fxtest::setControlText(d, IDC_TAG_START, std::to_wstring(tags.startNumber));
        }
        confirm(d, L"Add tag");
    }

    // A click on the item, which the monitor list follows.
    void clickItem(const std::vector<std::wstring>& path)
    {
        HTREEITEM item = itemAt(path);
        ASSERT_TRUE(item) << testing::PrintToString(path);
        fxtest::clickItem(tree_, item);
    }

    // The monitor list, one text per row: "name|protocol|type|value".
    // The rows before a node's counters (statisticsRows).
    std::vector<std::wstring> monitorRows()
    {
        std::vector<std::wstring> rows;
        const int n = fxtest::listRowCount(list_);
        for (int i = 0; i < n && !isStatisticsRow(i); ++i)
            rows.push_back(fxtest::listText(list_, i, 0) + L"|" + fxtest::listText(list_, i, 1) + L"|" +
                           fxtest::listText(list_, i, 2) + L"|" + fxtest::listText(list_, i, 3));
        return rows;
    }
    // A selected node's counters after its tags, "Name=Value" each.
    std::vector<std::wstring> statisticsRows()
    {
        std::vector<std::wstring> rows;
        const int n = fxtest::listRowCount(list_);
        int i = 0;
        while (i < n && !isStatisticsRow(i))
            ++i;
        for (; i < n; ++i)
            rows.push_back(fxtest::listText(list_, i, 0) + L"=" + fxtest::listText(list_, i, 3));
        return rows;
    }
    // The Quality and Time columns of a row.
    std::wstring qualityAndTime(int row)
    {
        return fxtest::listText(list_, row, 4) + L"|" + fxtest::listText(list_, row, 5);
    }
    bool isStatisticsRow(int row)
    {
        return fxtest::listText(list_, row, 0) == L"Requests" && fxtest::listText(list_, row, 1).empty();
    }

    // Types `path` into the common Save dialog and presses its OK button.
    void answerSaveDialog(const std::wstring& path)
    {
        HWND save = fxtest::waitForDialog(pid_, L"Save As");
        ASSERT_TRUE(save);
        fxtest::setControlText(save, fileNameCombo, path);
        fxtest::setControlText(save, fileNameEdit, path);
        fxtest::click(save, IDOK);
        ASSERT_TRUE(remote::waitFor([&] { return !fxtest::findDialog(pid_, L"Save As"); }, 10s));
    }

    // Saves through the Save dialog under `path`.
    void saveAs(const std::wstring& path)
    {
        command(ID_FILE_SAVE);
        answerSaveDialog(path);
    }

    // The file name box of the common file dialogs: a combo box, or an edit field.
    static constexpr int fileNameCombo = 0x47c;
    static constexpr int fileNameEdit = 0x480;

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HWND window_ = nullptr;
    HWND tree_ = nullptr;
    HWND list_ = nullptr;
};

} // namespace shelltest
