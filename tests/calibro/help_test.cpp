/*
 * Checks how the help file is chosen, how the viewer's command line is built, and which viewer
 * processes outlive their owner. The choice is tested against a made-up set of files; the process
 * tests start real Notepad windows and compare lists of process ids taken before, between and
 * after the starts. Starting and ending a process takes effect with a delay, so those tests poll
 * for the expected state. The last test covers the file-existence function.
 */
#include "calibro/help.h"
#include "korvex/korvex_file.h"

#include "file_fixture.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

TEST(HelpFile, theProgramsOwnFileElseTheProductsFileAtTheProgramsTopic)
{
    // The program's own file wins even when both exist. Only the shared file gets a topic
    // appended, and a help file of another program is not used.
    const struct {
        std::set<std::wstring> existing;
        std::wstring expected;
    } cases[] = {
        {{L"D:\\help\\calibro.chm"}, L"D:\\help\\calibro.chm"},
        {{L"D:\\help\\calibro.chm", L"D:\\help\\help_meridan.chm"}, L"D:\\help\\calibro.chm"},
        {{L"D:\\help\\help_meridan.chm"}, L"D:\\help\\help_meridan.chm::calibro.htm"},
        {{L"D:\\help\\ferrox.chm"}, L""},
        {{}, L""},
    };
    for (const auto& c : cases) {
        // Stands in for the file system, so the paths need not exist on the machine.
        const auto exists = [&](const std::wstring& file) { return c.existing.count(file) != 0; };
        EXPECT_EQ(calibro::findHelpFile(L"D:\\help\\", L"calibro", exists), c.expected);
    }
}

TEST(HelpFile, theViewerIsTheWindowsFoldersHhExeAndTakesTheFileAsOneArgument)
{
    const std::wstring viewer = calibro::helpViewerPath();
    wchar_t windows[MAX_PATH] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_EQ(viewer, std::wstring(windows) + L"\\hh.exe");
    EXPECT_EQ(kfFileExistsW(viewer.c_str()), 1);
    // The topic belongs inside the same quotes as the file, or the space in "Program Files" would
    // split the argument.
    EXPECT_EQ(calibro::helpCommandLine(viewer, L"C:\\Program Files\\Korvex\\help_meridan.chm::calibro.htm"),
              L"\"" + viewer + L"\" \"C:\\Program Files\\Korvex\\help_meridan.chm::calibro.htm\"");
}

class HelpViewerProcess : public TempFolder {};

// Sorted, because the test searches the list with binary_search and compares whole lists with ==.
std::vector<DWORD> notepads()
{
    std::vector<DWORD> pids = fxtest::processesNamed(L"notepad.exe");
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Gives up after 500 tries with pauses of 20 ms, about 10 seconds, and returns false.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Returns the first visible top-level window with a title that belongs to the process, or null
// while there is none.
HWND windowOf(DWORD pid)
{
    // The callback has no captures, so the process id goes in and the window comes out through
    // this pair, passed as the LPARAM.
    std::pair<DWORD, HWND> search{pid, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<std::pair<DWORD, HWND>*>(param);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            if (owner == s->first && ::IsWindowVisible(hwnd) && ::GetWindowTextLengthW(hwnd) > 0) {
                s->second = hwnd;
                // FALSE ends the enumeration at the first match.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.second;
}

// A viewer that stays open stands in for hh.exe, which ends at once on a file that is no help file.
TEST_F(HelpViewerProcess, onlyTheViewerStartedLastEndsWithItsOwner)
{
    wchar_t windows[MAX_PATH] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring viewer = std::wstring(windows) + L"\\notepad.exe";
    const std::wstring file = path(L"my help.txt");
    writeAll(file, {std::byte{'h'}, std::byte{'i'}});
    // Notepads already open on the machine are counted here, so they are neither mistaken for the
    // test's own nor closed by it.
    const std::vector<DWORD> before = notepads();

    std::vector<DWORD> first;
    std::vector<DWORD> both;
    {
        // The inner block ends the viewer object's life while both processes run; its destructor
        // is what the check after the block is about.
        calibro::HelpViewer help;
        DWORD error = 0;
        ASSERT_TRUE(help.start(viewer, file, error)) << error;
        // The condition also stores the list it looked at, so `first` holds the ids seen at the
        // moment the count was right.
        ASSERT_TRUE(waitUntil([&] { return (first = notepads()).size() == before.size() + 1; }));
        ASSERT_TRUE(help.start(viewer, file, error)) << error;
        ASSERT_TRUE(waitUntil([&] { return (both = notepads()).size() == before.size() + 2; }));
        // The file name with its space arrived as one argument.
        DWORD started = 0;
        for (DWORD pid : first)
            if (!std::binary_search(before.begin(), before.end(), pid))
                started = pid;
        wchar_t title[256] = {};
        EXPECT_TRUE(waitUntil([&] {
            HWND window = windowOf(started);
            return window && ::GetWindowTextW(window, title, 256) > 0 && std::wstring(title).find(L"my help") == 0;
        })) << ::testing::PrintToString(std::wstring(title));
    }
    EXPECT_TRUE(waitUntil([&] { return notepads() == first; })) << "the second viewer ends, the first goes on";
    // Ends the one process the test leaves running on purpose. Ids from before the test are
    // skipped.
    for (DWORD pid : first) {
        if (std::binary_search(before.begin(), before.end(), pid))
            continue;
        // Ending the process and waiting for it need one access right each.
        HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        ASSERT_NE(process, nullptr);
        ::TerminateProcess(process, 0);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
    }
}

TEST_F(HelpViewerProcess, aViewerThatCannotStartGivesTheSystemsReason)
{
    calibro::HelpViewer help;
    DWORD error = 0;
    EXPECT_FALSE(help.start(path(L"no viewer.exe"), path(L"help.chm"), error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

class KorvexFile : public TempFolder {};

// A folder, an empty name and a null pointer all count as no file.
TEST_F(KorvexFile, existsOnlyForFiles)
{
    writeAll(path(L"present.chm"), {std::byte{1}});
    EXPECT_EQ(kfFileExistsW(path(L"present.chm").c_str()), 1);
    EXPECT_EQ(kfFileExistsW(path(L"absent.chm").c_str()), 0);
    EXPECT_EQ(kfFileExistsW(folder_.wstring().c_str()), 0);
    EXPECT_EQ(kfFileExistsW(L""), 0);
    EXPECT_EQ(kfFileExistsW(nullptr), 0);
}

} // namespace
