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
    // Calls that never came back (a hung client, a call stuck in the system) still run on
    // objects that the static destructors would take from beneath them: end here instead.
    if (!window.endedInOrder())
        ::TerminateProcess(::GetCurrentProcess(), 0);
    return 0;
}

} // namespace ferrox
