/*
 * Writes frames as lines of hex text to a file and moves it aside when it reaches a size limit.
 * sent and received both go through write, which formats the line before it takes the mutex, so
 * the lock covers just the file work and lines do not mix. The constructor opens the file without
 * throwing; isOpen tells whether that worked, and write does nothing on a closed file.
 */
#include "ferrox/transport/frame_log.h"

#include "fxl/os/win32/local_time.h"

#include <chrono>
#include <system_error>

namespace ferrox::modbus {
namespace {

std::string localTimeNow()
{
    const std::wstring text = fxl::os::win32::localTimeText(std::chrono::system_clock::now());
    return std::string(text.begin(), text.end()); // digits and separators only
}

} // namespace

std::string frameLogLine(std::string_view localTime, std::string_view direction, std::span<const std::uint8_t> bytes,
                         std::string_view outcome)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(localTime.size() + direction.size() + 3 * bytes.size() + outcome.size() + 4);
    line.append(localTime).append(" ").append(direction);
    for (const std::uint8_t b : bytes) {
        line += ' ';
        // High half first: 0x3F becomes "3F".
        line += hex[b >> 4];
        line += hex[b & 0x0F];
    }
    if (!outcome.empty())
        line.append(" ").append(outcome);
    line += '\n';
    return line;
}

std::filesystem::path frameLogPath(const std::filesystem::path& configuration, std::wstring_view lineName)
{
    std::wstring line(lineName);
    for (wchar_t& c : line)
        if (!((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-'))
            c = L'-';
    if (configuration.empty()) {
        std::error_code error;
        // If there is no temporary directory, the call returns an empty path instead of throwing,
        // and the log's path is relative to the current directory.
        return std::filesystem::temp_directory_path(error) / (L"ferrox." + line + L".frames.log");
    }
    // "plant.xml" with line COM7 gives "plant.COM7.frames.log" in the same directory.
    return configuration.parent_path() / (configuration.stem().wstring() + L"." + line + L".frames.log");
}

FrameLog::FrameLog(std::filesystem::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    // A file that does not exist yet reports an error and counts as empty. Otherwise its old
    // content counts towards the limit, since the file is opened for appending.
    size_ = error ? 0 : size;
    file_.open(path_, std::ios::binary | std::ios::app);
}

bool FrameLog::isOpen() const
{
    // write closes and reopens the file when it moves it aside, so even this query needs the lock.
    std::lock_guard lock(mutex_);
    return file_.is_open();
}

void FrameLog::sent(std::span<const std::uint8_t> bytes)
{
    write("TX", bytes, {});
}

void FrameLog::received(std::span<const std::uint8_t> bytes, std::string_view outcome)
{
    write("RX", bytes, outcome);
}

void FrameLog::write(std::string_view direction, std::span<const std::uint8_t> bytes, std::string_view outcome)
{
    const std::string line = frameLogLine(localTimeNow(), direction, bytes, outcome);
    std::lock_guard lock(mutex_);
    if (!file_.is_open())
        return;
    // With a limit of 1000 and 980 bytes written, a line of 30 starts a new file and one of 20
    // still fits. The test for zero lets a line longer than the limit go into an empty file.
    if (size_ + line.size() > limit_ && size_ != 0) {
        // Windows does not rename a file that this stream still holds open.
        file_.close();
        std::filesystem::path older = path_;
        older += L".1";
        std::error_code error;
        // Just one older file is kept; the one before it is lost here.
        std::filesystem::remove(older, error);
        std::filesystem::rename(path_, older, error);
        // If the rename failed, trunc empties the old file in place, so the size starts at zero
        // either way.
        file_.open(path_, std::ios::binary | std::ios::trunc);
        size_ = 0;
        if (!file_.is_open())
            return;
    }
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Hands each line to the system at once, so it can be read while the program runs and survives
    // its crash.
    file_.flush();
    size_ += line.size();
}

} // namespace ferrox::modbus
