#include <windows.h>
#include <commctrl.h>

#include "resources/ferrox_resource.h"
#include "ui/dialog.h"

namespace {

class CFerroxDlg : public ui::Dialog {
public:
    CFerroxDlg() : ui::Dialog(IDD_FERROX_DIALOG) {}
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
