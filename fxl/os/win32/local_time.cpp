/*
 * Turns a point in time into local text with milliseconds. The clock overload converts to a
 * FILETIME and hands over to the other, which applies the time zone currently set in the system.
 */
#include "fxl/os/win32/local_time.h"

#include <cstdint>
#include <cwchar>

namespace fxl::os::win32 {

std::wstring localTimeText(const FILETIME& utc)
{
    SYSTEMTIME universal{};
    SYSTEMTIME local{};
    if (!::FileTimeToSystemTime(&utc, &universal) || !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        return std::wstring();
    wchar_t text[64];
    std::swprintf(text, 64, L"%04u-%02u-%02u %02u:%02u:%02u.%03u", local.wYear, local.wMonth, local.wDay, local.wHour,
                  local.wMinute, local.wSecond, local.wMilliseconds);
    return text;
}

std::wstring localTimeText(std::chrono::system_clock::time_point time)
{
    // FILETIME counts 100 ns from 1601, the clock from 1970.
    constexpr std::uint64_t from1601 = 116444736000000000ULL;
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // The epoch of the clock gives from1601 itself, and one second later adds 10000000 ticks;
    // FILETIME then takes the value as two 32-bit halves.
    const std::uint64_t value =
        from1601 + static_cast<std::uint64_t>(std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count());
    const FILETIME utc{static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(value >> 32)};
    return localTimeText(utc);
}

} // namespace fxl::os::win32
