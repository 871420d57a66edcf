#pragma once
// Calibro's window: one device description, its File menu, hints and help.

#include "calibro/device_record.h"
#include "calibro/help.h"
#include "calibro/translation.h"
#include "ui/dialog.h"
#include "ui/tooltip.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

class CCalibroDlg : public ui::Dialog {
public:
    CCalibroDlg();
    ~CCalibroDlg() override;

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;
    void onDestroy() override;
    bool onMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;
    bool preTranslateMessage(MSG& message) override;

private:
    void setTexts();
    void buildMenu();
    void addHints();
    void fillLists();
    void lookUpHelp();

    void showRecord();
    void takeRecord(calibro::DeviceRecord& into) const;
    // A message naming the first field that holds no number of its kind; false then.
    bool numbersHold();
    // What the controls hold differs from what was last shown.
    bool isChanged() const;
    // "Save changes?" when the description has unsaved changes; true when the caller may go on.
    bool mayDropChanges();
    void showControls(bool visible);
    void setEditing(bool editing);

    void onOpen();
    void onCreate();
    // True when the description was written.
    bool onSave();
    bool onSaveAs();
    void onClose();
    void onHelp();

    std::optional<std::wstring> askFileName(bool open);
    void showMessage(const std::wstring& text, UINT icon);

    HICON icon_ = nullptr;
    calibro::Translator translator_;
    calibro::DeviceRecord record_{};
    // The file bytes of what the controls held when the record was last shown.
    std::array<std::byte, calibro::fileSize> shown_{};
    std::wstring currentPath_;
    std::wstring helpFolder_;
    std::wstring helpFile_;
    std::wstring helpViewer_;
    calibro::HelpViewer helpProcess_;
    ui::Tooltip hints_;
    bool editing_ = false;
    // A help request while its message shows (the system's own F1 inside the box) adds none.
    bool answeringHelp_ = false;
};
