/*
 * Shows the common Open and Save dialogs and returns the chosen path. Both public functions go
 * through ask, which prepares the filter and path buffer and runs the dialog in a single-threaded
 * apartment.
 */
#include "ui/file_dialog.h"

#include <commdlg.h>

#include <vector>

#include "ui/worker.h"

namespace ui {
namespace {

std::optional<std::wstring> ask(HWND owner, const FileDialogOptions& options, bool save)
{
    std::wstring filter = options.filter;
    // The system wants null-separated strings with a double null at the end: "Text|*.txt||"
    // becomes Text, null, *.txt, null, null.
    for (wchar_t& c : filter)
        if (c == L'|')
            c = L'\0';
    filter.push_back(L'\0');
    std::vector<wchar_t> file(32768, L'\0');
    // At most 32767 characters are copied, so the last null remains as terminator.
    options.initialName.copy(file.data(), file.size() - 1);

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = options.defaultExtension.empty() ? nullptr : options.defaultExtension.c_str();
    ofn.Flags = options.flags | OFN_EXPLORER;

    BOOL ok = FALSE;
    // The lambda captures locals by reference and ok is read right after, so this relies on the
    // call returning only once the dialog has closed.
    runInSingleThreadedApartment([&] { ok = save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn); });
    if (!ok)
        return std::nullopt;
    // Reads up to the first null in the buffer.
    return std::wstring(file.data());
}

} // namespace

std::optional<std::wstring> askOpenFileName(HWND owner, const FileDialogOptions& options)
{
    return ask(owner, options, false);
}

std::optional<std::wstring> askSaveFileName(HWND owner, const FileDialogOptions& options)
{
    return ask(owner, options, true);
}

} // namespace ui
