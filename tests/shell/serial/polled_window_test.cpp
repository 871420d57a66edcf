// Ferrox's window with a Modbus RTU node on COM7, where tools/modbus_slave.py answers as unit 17
// (holding register 1 holds 200) and takes commands from its control file.
#include "tests/shell/window_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace shelltest {
namespace {

void tellSlave(const std::string& commands)
{
    std::ofstream(std::filesystem::path(fxtest::windowsPath(FX_SLAVE_CONTROL)), std::ios::binary | std::ios::trunc)
        << commands;
}

TEST_F(FerroxWindow, aPolledAndASimulatedValueChangeInTheMonitor)
{
    tellSlave("answer\n");
    addNode({}, {.name = L"Pump", .protocol = 0, .port = L"COM7", .speed = L"19200", .slave = L"17"});
    ASSERT_EQ(outline(), L"Korvex.OPC(Pump)");
    addTags({L"Pump"}, {.name = L"Pressure", .dataType = 1, .objectType = 2, .address = 1});
    addTags({L"Pump"}, {.name = L"Running", .dataType = 0, .objectType = 0, .address = 0});
    addNode({}, {.name = L"Sim", .simulate = true});
    addTags({L"Sim"}, {.name = L"Wave", .dataType = 2});

    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            return monitorRows() ==
                   std::vector<std::wstring>{L"Pressure|Modbus RTU|Long|200", L"Running|Modbus RTU|Byte|1"};
        },
        20s))
        << testing::PrintToString(monitorRows());
    tellSlave("hr 1 321\n");
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            return !rows.empty() && rows[0] == L"Pressure|Modbus RTU|Long|321";
        },
        20s))
        << testing::PrintToString(monitorRows());

    // Tags added while the node is polled, on registers the slave refuses (exception 2): bad.
    addTags({L"Pump"}, {.name = L"T", .dataType = 1, .objectType = 2, .address = 100, .count = 5, .startNumber = 1});
    clickItem({L"Pump"});
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            return rows.size() == 7 &&
                   std::all_of(rows.begin() + 2, rows.end(), [](const std::wstring& r) { return r.ends_with(L"|Long|Bad"); });
        },
        20s))
        << testing::PrintToString(monitorRows());

    clickItem({L"Sim"});
    std::wstring first;
    EXPECT_TRUE(remote::waitFor(
        [&] {
            const auto rows = monitorRows();
            if (rows.size() != 1 || rows[0].rfind(L"Wave|None|Float|", 0) != 0 ||
                rows[0].find(L"Uncertain") != std::wstring::npos)
                return false;
            if (first.empty())
                first = rows[0];
            return rows[0] != first;
        },
        20s))
        << testing::PrintToString(monitorRows());
}

} // namespace
} // namespace shelltest
