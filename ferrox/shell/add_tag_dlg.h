#pragma once
// "Add tag": one tag, or a numbered series of tags, with data type, object type and address.
// It checks nothing; the values are checked when the tags are added.

#include <windows.h>

#include <string>

#include "ui/dialog.h"

namespace ferrox {

class CAddTagDlg : public ui::Dialog {
public:
    // noModbusObject: the node has no device, so object type and address are not offered.
    explicit CAddTagDlg(bool noModbusObject);

    // Read when the window is destroyed; use them only after OK.
    bool multiple = false;
    std::wstring name;
    std::wstring prefix;
    VARTYPE dataType = 1;
    int objectType = 0;
    int address = 0;
    int startAddress = 0;
    int count = 0;
    int startNumber = 0;

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;
    void onDestroy() override;

private:
    void chooseMultiple(bool on);

    bool noModbusObject_;
};

} // namespace ferrox
