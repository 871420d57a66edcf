#pragma once
// The texts of the monitor list that tell an operator what went wrong: a node's counters as
// rows and an OPC quality by name. Pure C++: the clock's local time comes from the caller.

#include "ferrox/modbus/link_statistics.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferrox {

struct StatisticsRow {
    std::wstring name;
    std::wstring value;
};

// A time as local time with milliseconds: "2026-12-21 11:30:51.123".
using LocalTimeText = std::function<std::wstring(std::chrono::system_clock::time_point)>;

// One row per counter of the node, then its last error (with its time), its response times,
// whether it is set aside and where its line's frame log goes ("off" without one). Exception
// codes that never came are left out.
std::vector<StatisticsRow> statisticsRows(const modbus::LinkStatisticsSnapshot& s, bool setAside,
                                          const LocalTimeText& localTime, const std::wstring& frameLog = {});

// "Good (192)", "Bad, comm failure (24)", "Uncertain, last usable value (68)": the quality's
// status, its sub-status where it has one, and its number.
std::wstring qualityName(std::uint16_t quality);

// "12.345 ms"
std::wstring millisecondsText(std::chrono::microseconds time);

} // namespace ferrox
