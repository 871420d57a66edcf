// A series of 20,000 tags added through Ferrox's window, against opening a .koc of the same tags
// in the same window, while a second thread measures how long the window takes to answer a
// message. The window runs in this process, as the program runs it.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "benchmarks/timing.h"
#include "ferrox/shell/ferrox_dlg.h"
#include "resources/ferrox_resource.h"
#include "tests/support/ferrox_process.h"
#include "tests/support/window_driver.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;

// The waits on the tree count derive from this: the root, one node and the tags make 2 + 20000 =
// 20002 items.
constexpr int seriesCount = 20000;

// The longest time the window took to answer while the probe ran.
class AnswerProbe {
public:
    explicit AnswerProbe(HWND window) : window_(window) {}

    // Sets the figures before the thread exists, so the two threads never write them together.
    // Each start() needs its stop() before the next one: assigning to a std::thread that is still
    // joinable ends the program.
    void start()
    {
        longest_ = Clock::duration::zero();
        over_ = 0;
        running_ = true;
        started_ = Clock::now();
        thread_ = std::thread([this] {
            while (running_) {
                // WM_NULL asks for no work, so the round trip is the time the window's thread
                // needs to get round to its messages. The wait is capped at 600000 ms, ten
                // minutes.
                const auto sent = Clock::now();
                DWORD_PTR result = 0;
                ::SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, 600000, &result);
                const auto took = Clock::now() - sent;
                if (took > 100ms)
                    ++over_;
                if (took > longest_) {
                    longest_ = took;
                    longestAt_ = sent - started_;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // When the longest wait began, from the start; the waits past 100 ms.
    Clock::duration longestAt() const { return longestAt_; }
    int over() const { return over_; }

    // Joining lets a message still under way finish, so a last long wait is counted too.
    // longestAt() and over() read plain fields and are to be called only after this.
    Clock::duration stop()
    {
        running_ = false;
        thread_.join();
        return longest_;
    }

private:
    HWND window_;
    // The only field both threads touch while the probe runs; the others are ordered by the
    // thread's start and its join.
    std::atomic<bool> running_{false};
    Clock::duration longest_{};
    Clock::duration longestAt_{};
    int over_ = 0;
    Clock::time_point started_;
    std::thread thread_;
};

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The message goes to another thread's window, so each call blocks until that thread answers it.
int treeCount(HWND tree)
{
    return static_cast<int>(::SendMessageW(tree, TVM_GETCOUNT, 0, 0));
}

// False if no such dialog appears within 30 seconds. run() ignores the result, because its next
// wait shows whether the file step worked.
bool answerFileDialog(const std::wstring& caption, const std::wstring& path)
{
    HWND dialog = fxtest::waitForDialog(::GetCurrentProcessId(), caption, 30000);
    if (!dialog)
        return false;
    fxtest::setControlText(dialog, 0x47c, path);
    fxtest::setControlText(dialog, 0x480, path);
    fxtest::click(dialog, IDOK);
    return true;
}

int run()
{
    remote::closeAllFerrox();
    remote::writeSettings(0, std::nullopt);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&icc);

    // A window's messages are handled by the thread that created it. The window therefore lives in
    // its own thread, and this one is free to drive it.
    std::thread ui([] {
        ferrox::CFerroxDlg window(0);
        window.runModal();
    });
    HWND window = nullptr;
    if (!remote::waitFor([&] { return (window = remote::mainWindowOf(::GetCurrentProcessId())) != nullptr; }, 30s)) {
        std::printf("failed: no window\n");
        // runModal() may still be running, so a join could block for good, and destroying a
        // joinable thread would end the program.
        ui.detach();
        return 1;
    }
    HWND tree = ::GetDlgItem(window, IDC_TREE);
    const DWORD pid = ::GetCurrentProcessId();
    // Posted, not sent: a command that opens a modal dialog returns only when the dialog closes,
    // and this thread has to fill that dialog in.
    auto command = [&](int id) { ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, 0), 0); };

    // An empty node under the root.
    command(ID_TREE_ADD_NODE);
    HWND dialog = fxtest::waitForDialog(pid, L"Add node", 30000);
    fxtest::setControlText(dialog, IDC_NODE_NAME, L"Line");
    fxtest::chooseComboEntry(dialog, IDC_NODE_PROTOCOL, 2);
    fxtest::click(dialog, IDOK);
    remote::waitFor([&] { return treeCount(tree) == 2; }, 30s);

    AnswerProbe probe(window);
    // The series, through the Add tag dialog.
    command(ID_TREE_ADD_TAGS);
    dialog = fxtest::waitForDialog(pid, L"Add tag", 30000);
    ::SendMessageW(::GetDlgItem(dialog, IDC_TAG_MULTIPLE), BM_CLICK, 0, 0);
    fxtest::setControlText(dialog, IDC_TAG_NAME, L"T");
    fxtest::setControlText(dialog, IDC_TAG_COUNT, std::to_wstring(seriesCount));
    fxtest::setControlText(dialog, IDC_TAG_START, L"0");
    // The probe and the clock start with the dialog already filled in, so only the work after OK
    // is measured.
    probe.start();
    const auto seriesStart = Clock::now();
    fxtest::click(dialog, IDOK);
    const bool added = remote::waitFor([&] { return treeCount(tree) == 2 + seriesCount; }, 3600s);
    // The progress bar goes when the series has ended.
    remote::waitFor([&] { return !::IsWindowVisible(::GetDlgItem(window, IDC_PROGRESS)); }, 600s);
    const auto seriesTime = Clock::now() - seriesStart;
    const auto seriesGap = probe.stop();
    // Read before the probe starts again for the load, which resets the count and can overwrite
    // the position.
    const auto seriesGapAt = probe.longestAt();
    const int seriesOver = probe.over();

    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    // An old file must go first: the wait after saving takes the file's mere existence as the sign
    // that it was written.
    const std::wstring path = std::wstring(folder) + L"window_series_bench.koc";
    ::DeleteFileW(path.c_str());
    command(ID_FILE_SAVE);
    answerFileDialog(L"Save As", path);
    remote::waitFor([&] { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }, 120s);

    command(ID_FILE_NEW);
    // Only the root may be left, or the wait for 20002 items after the load would be met at once
    // by the old tags.
    remote::waitFor([&] { return treeCount(tree) == 1; }, 600s);
    command(ID_FILE_OPEN);
    probe.start();
    // Unlike the series, this time includes finding and filling in the file dialog.
    const auto loadStart = Clock::now();
    answerFileDialog(L"Open", path);
    const bool loaded = remote::waitFor([&] { return treeCount(tree) == 2 + seriesCount; }, 3600s);
    const auto loadTime = Clock::now() - loadStart;
    const auto loadGap = probe.stop();

    command(ID_FILE_EXIT);
    ui.join();
    ::DeleteFileW(path.c_str());
    // The window registered this executable as the server: ferrox.exe registers itself again.
    HANDLE process = remote::start(L"\"" + remote::ferroxExe() + L"\"");
    if (process) {
        // The id has to be read while the handle is open; it then serves to find and close that
        // instance.
        const DWORD ferroxPid = ::GetProcessId(process);
        ::CloseHandle(process);
        remote::waitFor([&] { return remote::mainWindowOf(ferroxPid) != nullptr; }, 30s);
        remote::closeFerrox(ferroxPid);
    }

    std::printf("series of %d tags through the window: %.0f ms%s\n", seriesCount, millis(seriesTime),
                added ? "" : " (not all added)");
    std::printf("loading the same %d tags from a .koc: %.0f ms%s\n", seriesCount, millis(loadTime),
                loaded ? "" : " (not all loaded)");
    // 3000 ms against 1500 ms prints 2.00x. The goals are only printed; the exit code depends on
    // both tree counts having been reached.
    std::printf("series against load: %.2fx (goal: at most 3x)\n", millis(seriesTime) / millis(loadTime));
    std::printf("longest wait for the window to answer: %.1f ms during the series (%.0f ms after its start; %d "
                "waits past 100 ms), %.1f ms during the load (goal: 100 ms during the series)\n",
                millis(seriesGap), millis(seriesGapAt), seriesOver, millis(loadGap));
    return added && loaded ? 0 : 1;
}

} // namespace

int main()
{
    return bench::inApartment(run, [] {});
}
