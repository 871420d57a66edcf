#pragma once
// Drives a Calibro window of another process: by control and command ids, and by answering its
// file dialogs and message boxes the way a user would.

#include "tests/support/process.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace calibro_test {

using namespace std::chrono_literals;

// A folder that holds a copy of this build's calibro.exe, and optionally its English dictionary.
class ProgramFolder {
public:
    explicit ProgramFolder(const std::wstring& name, bool withDictionary);
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return folder_; }
    std::wstring file(const std::wstring& name) const { return (folder_ / name).wstring(); }
    std::wstring exe() const { return file(L"calibro.exe"); }

private:
    std::filesystem::path folder_;
};

class Calibro {
public:
    // Starts the program and waits for its window; the process ends with this object.
    explicit Calibro(const std::wstring& exe);
    ~Calibro();
    Calibro(const Calibro&) = delete;
    Calibro& operator=(const Calibro&) = delete;

    HWND window() const noexcept { return window_; }
    DWORD pid() const noexcept { return pid_; }

    void command(int id) const; // posted: a command that opens a dialog does not block the test
    // Sent: false when the command has not ended within `limit` (it waits in a dialog).
    bool commandAndWait(int id, std::chrono::milliseconds limit = 15s) const;
    std::wstring text(int id) const;
    void setText(int id, const std::wstring& text) const;
    int selection(int id) const;
    void select(int id, int position) const;
    bool visible(int id) const;
    std::wstring caption() const;
    // A key pressed on control `id` (0: on the window itself).
    void pressKey(int id, UINT key) const;
    void pressF1(int id) const { pressKey(id, VK_F1); }
    void postToControl(int id, UINT message) const { ::PostMessageW(control(id), message, 0, 0); }

    // A dialog of the window's (file dialog or message box) once it shows; null after `limit`.
    HWND waitForDialog(std::chrono::milliseconds limit = 30s) const;
    HWND dialog() const;
    // Types `path` as the file name into the file dialog and presses its OK button.
    bool answerFileDialog(const std::wstring& path) const;
    void cancelDialog() const;
    // The texts of a message box; it is closed with OK (or `button`).
    std::wstring readAndCloseMessageBox(int button = IDOK) const;

    // Every hint of the window's tooltip, by control id.
    std::vector<std::pair<int, std::wstring>> hints() const;

    // Closes the window like Exit; true when the process ended with code 0.
    bool exit();

private:
    HWND control(int id) const { return ::GetDlgItem(window_, id); }

    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    HWND window_ = nullptr;
};

using fxtest::waitFor;

std::vector<std::byte> readFile(const std::wstring& path);
void writeFile(const std::wstring& path, const std::vector<std::byte>& bytes);

} // namespace calibro_test
