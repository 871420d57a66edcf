/*
 * Checks how a logged frame is written as text, how the log file grows and rotates, and how its
 * path is derived. The line format is tested with given time strings and so compared exactly,
 * while the log stamps its own time and is checked by pattern and line ending. Files are written
 * to a temporary folder that goes away with the test.
 */
#include "ferrox/transport/frame_log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;
namespace fs = std::filesystem;

// Binary mode keeps a carriage return in the line, so the checks on line endings would notice one.
std::vector<std::string> linesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct TempFolder {
    TempFolder()
    {
        // The process id keeps test runs in parallel out of each other's folder.
        path = fs::temp_directory_path() / ("frame_log_" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

TEST(FrameLog, aLineHoldsTheTimeTheDirectionTheBytesAndTheOutcome)
{
    const std::uint8_t bytes[] = {0x11, 0x03, 0x02, 0x12, 0x34, 0xAB, 0x0F};
    EXPECT_EQ(frameLogLine("2026-12-21 11:30:51.123", "RX", bytes, "good"),
              "2026-12-21 11:30:51.123 RX 11 03 02 12 34 AB 0F good\n");
    // An empty outcome leaves no space at the end, and an empty frame leaves no double space
    // before the outcome.
    EXPECT_EQ(frameLogLine("T", "TX", std::span(bytes).first(2), ""), "T TX 11 03\n");
    EXPECT_EQ(frameLogLine("T", "RX", {}, "time-out"), "T RX time-out\n");
}

TEST(FrameLog, writesLinesWithTheLocalTimeAndRotatesOnceAtItsLimit)
{
    // Declared before the logs so that it is destroyed after them: Windows does not normally
    // delete a file that is still open.
    TempFolder folder;
    const fs::path path = folder.path / "plant.COM7.frames.log";
    const std::uint8_t request[] = {0x11, 0x03, 0x00, 0x00, 0x00, 0x01, 0x87, 0x5A};
    {
        FrameLog log(path, 200);
        ASSERT_TRUE(log.isOpen());
        log.sent(request);
        log.received({}, "time-out");
    }
    const std::vector<std::string> first = linesOf(path);
    ASSERT_EQ(first.size(), 2u);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    EXPECT_TRUE(std::regex_search(first[0], stamp)) << first[0];
    EXPECT_TRUE(first[0].ends_with(" TX 11 03 00 00 00 01 87 5A")) << first[0];
    EXPECT_TRUE(first[1].ends_with(" RX time-out")) << first[1];

    // Opened again it appends; past 200 bytes the file moves to .1 and starts anew, and the
    // next rotation replaces that one: never more than two files.
    FrameLog log(path, 200);
    // A request line takes 51 bytes, so three fit into 200 (153) and a fourth would make 204.
    // Twelve more lines therefore force several rotations, and both files staying within the limit
    // means that the log rotates before the line that would not fit.
    for (int i = 0; i < 12; ++i)
        log.sent(request);
    fs::path older = path;
    // Appends to the file name itself; the slash operator would make a path below it.
    older += ".1";
    EXPECT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(path), 200u);
    EXPECT_LE(fs::file_size(older), 200u);
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path))
        ++files;
    EXPECT_EQ(files, 2);
}

TEST(FrameLog, itsFileLiesBesideTheConfigurationAndTheLineNameCannotLeaveTheFolder)
{
    const fs::path koc = L"C:\\plant\\line2.koc";
    EXPECT_EQ(frameLogPath(koc, L"COM7"), fs::path(L"C:\\plant\\line2.COM7.frames.log"));
    EXPECT_EQ(frameLogPath(koc, L"10-0-0-1:502"), fs::path(L"C:\\plant\\line2.10-0-0-1-502.frames.log"));
    // Each dot and backslash becomes a dash, six in all before the x, so no part of the name can
    // act as a parent folder.
    EXPECT_EQ(frameLogPath(koc, L"..\\..\\x"), fs::path(L"C:\\plant\\line2.------x.frames.log"));
    EXPECT_EQ(frameLogPath({}, L"COM7").filename(), fs::path(L"ferrox.COM7.frames.log"));
}

} // namespace
