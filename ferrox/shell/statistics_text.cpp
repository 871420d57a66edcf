/*
 * Formats a snapshot of link counters as rows of name and value, and an OPC quality as words.
 * statisticsRows keeps a fixed order, but rows for exception codes appear only when their count is
 * not zero, so the number of rows can differ between two snapshots. It uses millisecondsText for
 * the response times and the caller's localTime for the last error. Nothing is kept between calls.
 */
#include "ferrox/shell/statistics_text.h"

#include <cstdio>

namespace ferrox {

std::wstring millisecondsText(std::chrono::microseconds time)
{
    wchar_t text[64];
    const long long us = time.count();
    // Whole-number arithmetic, so nothing is rounded: 12345 gives 12 and 345. The zero padding
    // keeps 45 as "0.045 ms". It expects a time of zero or more.
    std::swprintf(text, 64, L"%lld.%03lld ms", us / 1000, us % 1000);
    return text;
}

std::vector<StatisticsRow> statisticsRows(const modbus::LinkStatisticsSnapshot& s, bool setAside,
                                          const LocalTimeText& localTime, const std::wstring& frameLog)
{
    const auto count = [](std::uint64_t n) { return std::to_wstring(n); };
    // These rows are there even when their count is zero.
    std::vector<StatisticsRow> rows{
        {L"Requests", count(s.requests)},
        {L"Good replies", count(s.good)},
        {L"Time-outs", count(s.timeouts)},
        {L"Bad frames: CRC", count(s.badCrc)},
        {L"Bad frames: length", count(s.badLength)},
        {L"Bad frames: unit or function", count(s.badUnit)},
        {L"Bad frames: other transaction", count(s.mismatches)},
        {L"Exception replies", count(s.exceptions())},
    };
    // Slot 0 gathers the codes without a slot of their own, so the loop starts at 1 and slot 0
    // gets its row afterwards.
    for (std::size_t code = 1; code < s.exceptionsByCode.size(); ++code)
        if (s.exceptionsByCode[code] != 0)
            rows.push_back({modbus::exceptionText(static_cast<std::uint8_t>(code)), count(s.exceptionsByCode[code])});
    if (s.exceptionsByCode[0] != 0)
        rows.push_back({L"Exception, other codes", count(s.exceptionsByCode[0])});
    rows.push_back({L"Late bytes thrown away", count(s.lateBytes)});
    rows.push_back({L"Reopen attempts", count(s.reopens)});
    // localTime is called only when there is an error text, so the time of an empty error is never
    // shown.
    rows.push_back({L"Last error", s.lastError.empty() ? std::wstring(L"none")
                                                       : s.lastError + L" at " + localTime(s.lastErrorTime)});
    rows.push_back({L"Response time, last", millisecondsText(s.lastResponse)});
    rows.push_back({L"Response time, mean", millisecondsText(s.meanResponse)});
    rows.push_back({L"Response time, maximum", millisecondsText(s.maxResponse)});
    rows.push_back({L"State", setAside ? L"set aside (not answering)" : L"polled"});
    rows.push_back({L"Frame log", frameLog.empty() ? std::wstring(L"off") : frameLog});
    return rows;
}

std::wstring qualityName(std::uint16_t quality)
{
    const wchar_t* status = L"Bad";
    // The top two bits of the low byte hold the status; 0x00 keeps the "Bad" set above.
    switch (quality & 0xC0) {
    case 0xC0: status = L"Good"; break;
    case 0x40: status = L"Uncertain"; break;
    case 0x80: status = L"Unknown"; break;
    default: break;
    }
    const wchar_t* sub = nullptr;
    // The mask drops the two limit bits and the high byte, so 26 (0x1A) matches 0x18 and gives
    // "Bad, comm failure (26)". A sub-status without a case leaves sub null, and only the status
    // and number are shown.
    switch (quality & 0xFC) {
    case 0x04: sub = L"configuration error"; break;
    case 0x08: sub = L"not connected"; break;
    case 0x0C: sub = L"device failure"; break;
    case 0x10: sub = L"sensor failure"; break;
    case 0x14: sub = L"last known value"; break;
    case 0x18: sub = L"comm failure"; break;
    case 0x1C: sub = L"out of service"; break;
    case 0x44: sub = L"last usable value"; break;
    case 0x50: sub = L"sensor not accurate"; break;
    case 0x54: sub = L"units exceeded"; break;
    case 0x58: sub = L"sub-normal"; break;
    case 0xD8: sub = L"local override"; break;
    default: break;
    }
    std::wstring text = status;
    if (sub)
        text += std::wstring(L", ") + sub;
    // The number is the whole quality, including the bits that the masks ignored.
    return text + L" (" + std::to_wstring(quality) + L")";
}

} // namespace ferrox
