/*
 * Sets up the controls and COM, runs the dialog and gives 1 if registration fails or runModal
 * returns -1, else 0.
 */
#include "calibro/calibro_app.h"

#include "calibro/calibro_dlg.h"
#include "korvex/korvex_controls.h"

#include <commctrl.h>
#include <objbase.h>

int CCalibroApp::run()
{
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&icc);
    // The maker's controls and the file dialogs want a single-threaded apartment.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 1;
    if (korvex::registerControls()) {
        CCalibroDlg dialog;
        code = dialog.runModal() == -1 ? 1 : 0;
    }
    // Only a successful CoInitializeEx, S_FALSE included, may be balanced.
    if (SUCCEEDED(com))
        ::CoUninitialize();
    return code;
}
