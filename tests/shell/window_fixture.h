#pragma once
// A running ferrox.exe with a known set of settings, driven from the test's process.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ferrox/shell/settings.h"
#include "resources/ferrox_resource.h"
#include "tests/support/ferrox_process.h"
#include "tests/support/window_driver.h"

namespace shelltest {

using namespace std::chrono_literals;

inline void writeSettings(std::optional<DWORD> alwaysLoadLast, std::optional<std::wstring> lastPath)
{
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, ferrox::settingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    if (alwaysLoadLast)
        ::RegSetValueExW(key, L"opcAlwaysLoadLast", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*alwaysLoadLast), 4);
    else
        ::RegDeleteValueW(key, L"opcAlwaysLoadLast");
    if (lastPath)
        ::RegSetValueExW(key, L"opcLastCfg", 0, REG_SZ, reinterpret_cast<const BYTE*>(lastPath->c_str()),
                         static_cast<DWORD>((lastPath->size() + 1) * 2));
    else
        ::RegDeleteValueW(key, L"opcLastCfg");
    ::RegCloseKey(key);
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
                if (HWND question = fxtest::findDialog(pid_, L"Korvex.OPC"))
                    if (question != window_)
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

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HWND window_ = nullptr;
    HWND tree_ = nullptr;
    HWND list_ = nullptr;
};

} // namespace shelltest
