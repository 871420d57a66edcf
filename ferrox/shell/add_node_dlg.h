#pragma once
// "Add node": name, protocol and the connection fields that fit it, slave, simulate. It checks
// nothing; the values are checked when the node is added.

#include <string>
#include <vector>

#include "ui/dialog.h"

namespace ferrox {

class CAddNodeDlg : public ui::Dialog {
public:
    // The choices of the protocol list, numbered from 1.
    enum Protocol { noChoice = 0, modbusRtu = 1, modbusTcp = 2, emptyNode = 3 };

    CAddNodeDlg();

    // Read when the window is destroyed; use them only after OK.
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

protected:
    BOOL onInitDialog() override;
    bool onCommand(int id, int notifyCode, HWND control) override;
    void onDestroy() override;

private:
    void showFieldsFor(int choice) const;
};

} // namespace ferrox
