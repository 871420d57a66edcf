#pragma once
// "Add tag": one tag, or a numbered series of tags, with data type, object type and address,
// and how a register tag's value is read: encoding, word order, byte swap, bit, string length,
// scaling and units, and whether a client's write goes to the device. It checks nothing; the
// values are checked when the tags are added.

#include <windows.h>

#include <string>

#include "ferrox/config/tag_tree.h"
#include "ui/dialog.h"

namespace ferrox {

class CAddTagDlg : public ui::Dialog {
public:
    // noModbusObject: the node has no device, so object type, address and the reading of
    // registers are not offered.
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
    config::TagFormat format;

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;
    void onDestroy() override;

private:
    void chooseMultiple(bool on);
    // Enables the value fields that fit the object type, encoding and scaling chosen.
    void enableValueFields();
    // The data type that follows the encoding and scaling chosen.
    void chooseNaturalType();
    modbus::ValueFormat chosenFormat() const;

    bool noModbusObject_;
};

} // namespace ferrox
