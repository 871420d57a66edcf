/*
 * Runs CCalibroApp; what its run() returns is the process's exit code.
 */
#include "calibro/calibro_app.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    return CCalibroApp().run();
}
