#include <windows.h>
#include <commctrl.h>

#include "resources/calibro_resource.h"
#include "ui/dialog.h"

namespace {

class CCalibroDlg : public ui::Dialog {
public:
    CCalibroDlg() : ui::Dialog(IDD_CALIBRO_DIALOG) {}
};

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&icc);
    CCalibroDlg dialog;
    dialog.runModal();
    return 0;
}
