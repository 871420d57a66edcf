#pragma once
// A port's frame log for troubleshooting: every request and reply as a line of text with the
// local time (milliseconds shown), the direction, the bytes in hexadecimal and how it ended:
//   2026-12-21 11:30:51.123 TX 11 03 00 00 00 02 C7 5B
//   2026-12-21 11:30:51.141 RX 11 03 04 12 34 00 C8 9B 6D good
// The file is bounded: past its limit it becomes NAME.1 (replacing the one before) and a new
// file starts. Lines come from the polling threads; writes are serialised.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace ferrox::modbus {

inline constexpr std::uintmax_t frameLogLimit = 4u << 20;

// One line of the log, LF included: the outcome is left out when empty.
std::string frameLogLine(std::string_view localTime, std::string_view direction, std::span<const std::uint8_t> bytes,
                         std::string_view outcome);

// The file name for a line or connection's log beside `configuration` (a .koc path; empty: the
// temporary folder): "NAME.LINE.frames.log", every character of LINE that is not a letter, a
// digit or "-" made "-".
std::filesystem::path frameLogPath(const std::filesystem::path& configuration, std::wstring_view lineName);

class FrameLog {
public:
    // The file is opened for appending; isOpen() tells whether that worked.
    explicit FrameLog(std::filesystem::path path, std::uintmax_t limit = frameLogLimit);

    bool isOpen() const;
    const std::filesystem::path& path() const noexcept { return path_; }
    void sent(std::span<const std::uint8_t> bytes);
    void received(std::span<const std::uint8_t> bytes, std::string_view outcome);

private:
    void write(std::string_view direction, std::span<const std::uint8_t> bytes, std::string_view outcome);

    const std::filesystem::path path_;
    const std::uintmax_t limit_;
    mutable std::mutex mutex_;
    std::ofstream file_;
    std::uintmax_t size_ = 0;
};

} // namespace ferrox::modbus
