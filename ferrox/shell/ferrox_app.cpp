#include "ferrox/shell/ferrox_app.h"

#include <windows.h>
#include <commctrl.h>

#include "ferrox/shell/ferrox_dlg.h"

namespace ferrox {

int CFerroxApp::run()
{
    // The IP address control of the Add node dialog is of the internet classes.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_INTERNET_CLASSES};
    ::InitCommonControlsEx(&icc);
    if (!guard_.acquire())
        return 0;
    CFerroxDlg window(guard_.activationMessage());
    window.runModal();
    return 0;
}

} // namespace ferrox
