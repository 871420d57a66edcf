/*
 * Runs the application object and returns its result as the exit code.
 */
#include <windows.h>

#include "ferrox/shell/ferrox_app.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    ferrox::CFerroxApp app;
    return app.run();
}
