// Holds Wine's desktop for a test or run session, until the session's wineserver ends it.
// Without it the desktop closes whenever no program is on it, and the next program to show a
// window starts a new desktop process that inherits its standard error: a test's output pipe
// then stays open after the test has ended.

#include <windows.h>

int main()
{
    ::GetDesktopWindow();
    ::Sleep(INFINITE);
}
