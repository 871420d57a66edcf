#pragma once
// What tools/modbus_slave.py holds, read from its side: its "dump" command, given through its
// control file (a Windows path under Z:, as the test drivers pass it).

#include <windows.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fxtest {

struct SlaveValues {
    // Per unit, the first holding registers and coils.
    std::map<int, std::vector<long>> hr, co;

    long holding(int unit, int address) const { return at(hr, unit, address); }
    long coil(int unit, int address) const { return at(co, unit, address); }

private:
    static long at(const std::map<int, std::vector<long>>& table, int unit, int address)
    {
        const auto found = table.find(unit);
        if (found == table.end() || address < 0 || found->second.size() <= static_cast<std::size_t>(address))
            return -1;
        return found->second[address];
    }
};

// Replaces the control file whole with `commands`, so that the slave never reads half of it.
inline bool slaveControl(const std::string& controlPath, const std::string& commands)
{
    const std::string next = controlPath + ".new";
    std::ofstream(next, std::ios::trunc) << commands << "\n";
    return ::MoveFileExA(next.c_str(), controlPath.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Empty when the slave wrote nothing within 10 s.
inline std::optional<SlaveValues> slaveValues(const std::string& controlPath)
{
    static int round = 0;
    const std::string windowsPath = controlPath.substr(0, controlPath.find_last_of('\\') + 1) + "dump" +
                                    std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++round);
    std::string hostPath = windowsPath.substr(2); // Z:\ is the host's /
    for (char& c : hostPath)
        if (c == '\\')
            c = '/';
    if (!slaveControl(controlPath, "dump " + hostPath))
        return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(windowsPath);
        if (in) {
            SlaveValues values;
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream words(line);
                int unit = 0;
                words >> unit;
                std::vector<long>* into = nullptr;
                std::string word;
                while (words >> word) {
                    if (word == "hr" || word == "co")
                        into = word == "hr" ? &values.hr[unit] : &values.co[unit];
                    else if (into)
                        into->push_back(std::stol(word));
                }
            }
            in.close();
            ::DeleteFileA(windowsPath.c_str());
            return values;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

} // namespace fxtest
