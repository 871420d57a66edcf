/*
 * Starts calibro.exe as a separate process from a copy in a temporary folder and works its window
 * from outside through window messages. The constructor of Calibro finds the process and its main
 * window; the later calls reach controls as children of that window and dialogs as windows it
 * owns. A command that opens a dialog has to be posted, and the dialog is then answered by a
 * second call that waits for it. A ProgramFolder has to outlive the Calibro started from it,
 * because Windows does not delete the file of a running program.
 */
#include "tests/calibro_window/calibro_driver.h"

#include "tests/support/process.h"
#include "tests/support/window_driver.h"

#include <commctrl.h>

#include <fstream>
#include <iterator>

namespace calibro_test {

namespace {

constexpr int fileNameCombo = 0x47C; // cmb13 of the common file dialogs
constexpr int fileNameEdit = 0x480;  // edt1

using fxtest::className;
using fxtest::RemoteMemory;
using fxtest::windowText;

// A visible dialog of `pid` whose owner is `owner`.
HWND findDialog(DWORD pid, HWND owner)
{
    // #32770 is the system's class for dialogs. With a null owner this finds the main window,
    // itself a dialog; with the main window as owner it finds a message box or file dialog.
    return fxtest::findWindowOf(pid, [&](HWND hwnd) {
        return ::IsWindowVisible(hwnd) && className(hwnd) == L"#32770" && ::GetWindow(hwnd, GW_OWNER) == owner;
    });
}

std::filesystem::path calibroFolder()
{
    return std::filesystem::path(fxtest::windowsPath(FX_CALIBRO_EXE)).parent_path();
}

} // namespace

// A file that cannot be opened gives an empty vector, so a test can poll the size while the
// program has yet to create the file.
std::vector<std::byte> readFile(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    const std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::byte> bytes(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i)
        bytes[i] = static_cast<std::byte>(chars[i]);
    return bytes;
}

// Replaces earlier content; the stream closes on return, so the program can open the file right
// after.
void writeFile(const std::wstring& path, const std::vector<std::byte>& bytes)
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ProgramFolder::ProgramFolder(const std::wstring& name, bool withDictionary)
{
    // The process id keeps test runs at the same time apart, and the name keeps tests within one
    // process apart.
    folder_ = std::filesystem::temp_directory_path() /
              (L"calibro_window_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + name);
    // copy_file throws when its target exists, so leftovers under the same name have to go first.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(calibroFolder() / L"calibro.exe", folder_ / L"calibro.exe");
    if (withDictionary)
        std::filesystem::copy_file(calibroFolder() / L"ru-RU.en.kdict", folder_ / L"ru-RU.en.kdict");
}

ProgramFolder::~ProgramFolder()
{
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

Calibro::Calibro(const std::wstring& exe)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a buffer of its own; the quotes
    // keep a path with spaces as one argument.
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info))
        return;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    // Also stops when the process has ended, so a program that fails at start does not use up the
    // whole wait; window_ is null then.
    waitFor([&] {
        window_ = findDialog(pid_, nullptr);
        return window_ != nullptr || ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
    });
}

Calibro::~Calibro()
{
    if (!process_)
        return;
    // A wait of 0 just asks whether the process still runs. TerminateProcess returns before the
    // process is gone, hence the second wait: the copied exe must be released before its folder is
    // removed.
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, 5000);
    }
    ::CloseHandle(process_);
}

void Calibro::command(int id) const
{
    ::PostMessageW(window_, WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

bool Calibro::commandAndWait(int id, std::chrono::milliseconds limit) const
{
    // Zero means the time ran out or the send failed. The command's own result is dropped.
    return ::SendMessageTimeoutW(window_, WM_COMMAND, MAKEWPARAM(id, 0), 0, SMTO_NORMAL,
                                 static_cast<UINT>(limit.count()), nullptr) != 0;
}

std::wstring Calibro::text(int id) const
{
    return windowText(control(id));
}

// The system carries the text of WM_SETTEXT across processes, so a local pointer works here,
// unlike the tooltip messages in hints().
void Calibro::setText(int id, const std::wstring& text) const
{
    ::SendMessageTimeoutW(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000,
                          nullptr);
}

int Calibro::selection(int id) const
{
    // Starts as CB_ERR (-1), so a send that fails reads like a list with nothing selected.
    DWORD_PTR result = static_cast<DWORD_PTR>(-1);
    ::SendMessageTimeoutW(control(id), CB_GETCURSEL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    return static_cast<int>(static_cast<LRESULT>(result));
}

void Calibro::select(int id, int position) const
{
    ::SendMessageTimeoutW(control(id), CB_SETCURSEL, static_cast<WPARAM>(position), 0, SMTO_ABORTIFHUNG, 5000,
                          nullptr);
}

bool Calibro::visible(int id) const
{
    return ::IsWindowVisible(control(id)) != FALSE;
}

std::wstring Calibro::caption() const
{
    return windowText(window_);
}

// Posted, so the key passes through the program's message loop, where dialog keys such as Enter
// are handled; a sent message would go straight to the control.
void Calibro::pressKey(int id, UINT key) const
{
    ::PostMessageW(id ? control(id) : window_, WM_KEYDOWN, key, 1);
}

HWND Calibro::dialog() const
{
    return findDialog(pid_, window_);
}

HWND Calibro::waitForDialog(std::chrono::milliseconds limit) const
{
    HWND found = nullptr;
    // The predicate stores each look in `found`, so the last one is returned, null if the time ran
    // out.
    waitFor([&] { return (found = dialog()) != nullptr; }, limit);
    return found;
}

// True means the dialog has gone, not that the file is read or written; callers wait for that
// themselves.
bool Calibro::answerFileDialog(const std::wstring& path) const
{
    HWND box = waitForDialog();
    if (!box)
        return false;
    // The dialog fills in its controls after it shows.
    HWND name = nullptr;
    waitFor([&] {
        // The name field is a combo box in some dialog styles and a plain edit in others, so both
        // ids are tried on each pass.
        name = ::GetDlgItem(box, fileNameCombo);
        if (!name)
            name = ::GetDlgItem(box, fileNameEdit);
        return name != nullptr;
    });
    if (!name)
        return false;
    ::SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), SMTO_ABORTIFHUNG, 5000,
                          nullptr);
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
    return waitFor([&] { return !::IsWindow(box) || !::IsWindowVisible(box); });
}

void Calibro::cancelDialog() const
{
    if (HWND box = waitForDialog()) {
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        waitFor([&] { return !::IsWindow(box) || !::IsWindowVisible(box); });
    }
}

// Joins the Static texts without a separator, so callers search for parts. An empty result can
// also mean that no box came.
std::wstring Calibro::readAndCloseMessageBox(int button) const
{
    HWND box = waitForDialog();
    if (!box)
        return std::wstring();
    std::wstring texts;
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        if (::lstrcmpiW(className(child).c_str(), L"Static") == 0)
            texts += windowText(child);
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, button)));
    // Waits until the box is destroyed, or the next waitForDialog could return this same one.
    waitFor([&] { return !::IsWindow(box); });
    return texts;
}

std::vector<std::pair<int, std::wstring>> Calibro::hints() const
{
    std::vector<std::pair<int, std::wstring>> found;
    HWND tooltip = fxtest::findWindowOf(pid_, [](HWND hwnd) { return className(hwnd) == TOOLTIPS_CLASSW; });
    if (!tooltip)
        return found;
    constexpr std::size_t textChars = 1024;
    // Tooltip messages are not marshalled between processes, so the structure and its text must
    // lie in the program's own memory: the structure at offset 0, the text right behind it.
    RemoteMemory memory(pid_, sizeof(TTTOOLINFOW) + textChars * sizeof(wchar_t));
    if (!memory)
        return found;
    const LRESULT count = ::SendMessageW(tooltip, TTM_GETTOOLCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        TTTOOLINFOW info{};
        info.cbSize = sizeof info;
        memory.write(&info, sizeof info, 0);
        if (!::SendMessageW(tooltip, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(memory.at(0))))
            continue;
        memory.read(&info, sizeof info, 0);
        // This address is valid in the other process, not here.
        info.lpszText = reinterpret_cast<wchar_t*>(memory.at(sizeof info));
        // Empties the buffer, so a tool without text does not repeat the previous hint.
        const wchar_t none = 0;
        memory.write(&none, sizeof none, sizeof info);
        memory.write(&info, sizeof info, 0);
        ::SendMessageW(tooltip, TTM_GETTEXTW, textChars, reinterpret_cast<LPARAM>(memory.at(0)));
        std::wstring text(textChars, L'\0');
        memory.read(text.data(), textChars * sizeof(wchar_t), sizeof info);
        text.resize(text.find(L'\0'));
        // uId holds the control's window handle here, which is turned back into its id.
        found.emplace_back(::GetDlgCtrlID(reinterpret_cast<HWND>(info.uId)), text);
    }
    return found;
}

// An open question about unsaved changes keeps the process alive, so the result is false after 15
// seconds.
bool Calibro::exit()
{
    if (!process_)
        return false;
    ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(process_, 15000) != WAIT_OBJECT_0)
        return false;
    DWORD code = 1;
    return ::GetExitCodeProcess(process_, &code) && code == 0;
}

} // namespace calibro_test
