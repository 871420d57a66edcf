#pragma once
// The common Open and Save dialogs. The UI thread may be in the multithreaded apartment, where
// these dialogs do not work: they run on a short-lived single-threaded-apartment thread.

#include <windows.h>

#include <optional>
#include <string>

namespace ui {

struct FileDialogOptions {
    // Pairs of description and pattern, separated by '|', ending with "||".
    std::wstring filter;
    // Appended when the typed name has no extension; without the dot.
    std::wstring defaultExtension;
    std::wstring initialName;
    DWORD flags = 0;
};

// The chosen path; nothing when the dialog was cancelled or failed.
std::optional<std::wstring> askOpenFileName(HWND owner, const FileDialogOptions& options);
std::optional<std::wstring> askSaveFileName(HWND owner, const FileDialogOptions& options);

} // namespace ui
