#pragma once
// The product help: which file it is, and the help viewer that shows it.

#include <windows.h>

#include <functional>
#include <string>

namespace calibro {

// The help file of `program` in `directory` (which ends in a separator): "<program>.chm", else
// the product's "help_meridan.chm" opened at the topic "<program>.htm", else empty.
std::wstring findHelpFile(const std::wstring& directory, const std::wstring& program,
                          const std::function<bool(const std::wstring&)>& exists);

// The system's help viewer: hh.exe in the Windows folder.
std::wstring helpViewerPath();
// The viewer's command line: both as one quoted argument each.
std::wstring helpCommandLine(const std::wstring& viewer, const std::wstring& helpFile);

// The viewer started last; it is ended with this object.
class HelpViewer {
public:
    HelpViewer() = default;
    ~HelpViewer() { terminate(); }
    HelpViewer(const HelpViewer&) = delete;
    HelpViewer& operator=(const HelpViewer&) = delete;

    // Starts `viewer` on `helpFile`; false with the system's error code in `error`.
    bool start(const std::wstring& viewer, const std::wstring& helpFile, DWORD& error);
    // Ends the viewer started last, if it still runs.
    void terminate() noexcept;

private:
    HANDLE process_ = nullptr;
};

} // namespace calibro
