#pragma once
// The serial driver's line control (tools/modbus_serial_test.sh, FX_LINE_CONTROL): "unplug"
// takes the pty pairs away, as a serial adapter pulled out, and "plug" puts them back.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace fxtest {

// Gives the command and waits until the driver has carried it out; false after 30 s or
// without a line control.
inline bool serialLine(const std::string& command)
{
    const char* control = std::getenv("FX_LINE_CONTROL");
    if (!control || !*control)
        return false;
    const std::string path = control;
    const std::string statePath = path.substr(0, path.find_last_of("\\/") + 1) + "line.state";
    std::remove(statePath.c_str());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << command << "\n";
    const std::string expected = command + "ged"; // unplugged, plugged
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        std::string state;
        std::ifstream(statePath) >> state;
        if (state == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace fxtest
