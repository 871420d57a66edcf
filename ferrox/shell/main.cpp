#include <windows.h>
#include <commctrl.h>

#include "ferrox/shell/com_server.h"
#include "resources/ferrox_resource.h"
#include "ui/dialog.h"

namespace {

class CFerroxDlg : public ui::Dialog {
public:
    CFerroxDlg() : ui::Dialog(IDD_FERROX_DIALOG) {}

protected:
    BOOL onInitDialog() override
    {
        // The address space is ready before COM can bring any client in.
        if (comServer_.prepare())
            comServer_.registerClassObject();
        return TRUE;
    }

    void onDestroy() override
    {
        comServer_.stop();
    }

private:
    ferrox::ComServer comServer_;
};

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&icc);
    CFerroxDlg dialog;
    dialog.runModal();
    return 0;
}
