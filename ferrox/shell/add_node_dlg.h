#pragma once
// "Add node": name, protocol and the connection fields that fit it, slave, simulate. It checks
// nothing; the values are checked when the node is added. As "Edit node" it comes filled in
// with a node's settings, its name and protocol fixed.

#include <functional>
#include <string>
#include <vector>

#include "ui/dialog.h"

namespace ferrox {

// What the dialog holds: read at OK, and given to "Edit node".
struct NodeFields {
    // The choices of the protocol list, numbered from 1.
    enum Protocol { noChoice = 0, modbusRtu = 1, modbusTcp = 2, emptyNode = 3 };

    std::wstring name;
    int protocol = noChoice;
    std::wstring port;
    int speed = 0;
    std::wstring ipAddress;
    int tcpPort = 0; // Modbus TCP only: the TCP port field as a decimal integer
    int slave = 0;
    bool simulate = false;
    // Modbus RTU and TCP: a device is set aside after this many time-outs in a row, for this
    // many seconds (0 in either: never).
    int setAsideAfter = 3;
    int setAsideFor = 10;
};

class CAddNodeDlg : public ui::Dialog, public NodeFields {
public:
    using Settings = NodeFields;

    CAddNodeDlg();
    // "Edit node" for a node with these settings.
    explicit CAddNodeDlg(Settings editing);

    // Runs at OK with the fields read; the dialog ends only when it returns true, and otherwise
    // stays as it is for a correction.
    std::function<bool(const CAddNodeDlg&)> apply;

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;

private:
    void showFieldsFor(int choice) const;
    void readFields();
    void fillIn(const Settings& s);

    bool editing_ = false;
    Settings initial_;
};

} // namespace ferrox
