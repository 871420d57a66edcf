#pragma once
// The application object: runs Calibro's window; the program ends with it.

class CCalibroApp {
public:
    // The program's exit code.
    int run();
};
