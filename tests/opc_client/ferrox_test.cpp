// opcclient against ferrox.exe started by COM with the demo configuration loaded at its start:
// a simulated node whose values change (its Modbus node on COM20 has no line here).

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/ferrox_process.h"
#include "tests/support/window_driver.h"
#include "tests/support/process.h"

namespace {

using testing::HasSubstr;

const std::string isoTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

class ClientAndFerrox : public testing::Test {
protected:
    void SetUp() override
    {
        remote::closeAllFerrox();
        ASSERT_TRUE(remote::ensureRegistered());
        const std::wstring demo = fxtest::windowsPath(FX_DEMO_KOC);
        remote::writeSettings(1, demo);
    }
    void TearDown() override
    {
        // A Ferrox that has to be killed leaves its class registered for every later activation.
        for (DWORD pid : remote::ferroxProcesses())
            EXPECT_TRUE(closeAsTheOperator(pid)) << "Ferrox with the demo did not end cleanly";
        remote::forgetLastConfiguration();
    }

    // Closes the window, acknowledging the error box the demo's serial line brings and answering
    // "Save changes?" with No; true when the process ended with exit code 0.
    static bool closeAsTheOperator(DWORD pid)
    {
        HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process)
            return false;
        HWND window = nullptr;
        remote::waitFor([&] { return (window = remote::mainWindowOf(pid)) != nullptr; }, std::chrono::seconds(10));
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        const bool ended = remote::waitFor(
            [&] {
                if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
                    return true;
                if (HWND box = fxtest::findDialog(pid, L"Korvex.OPC", window)) {
                    if (::GetDlgItem(box, IDNO)) {
                        fxtest::click(box, IDNO);
                    } else {
                        // The error box was up when WM_CLOSE came: close again once it has gone.
                        fxtest::click(box, IDOK);
                        remote::waitFor([&] { return !::IsWindow(box); }, std::chrono::seconds(5));
                        ::PostMessageW(window, WM_CLOSE, 0, 0);
                    }
                }
                return false;
            },
            std::chrono::seconds(20));
        DWORD code = 1;
        ::GetExitCodeProcess(process, &code);
        ::CloseHandle(process);
        return ended && code == 0;
    }

    static fxtest::ProgramRun client(const std::wstring& arguments)
    {
        return fxtest::runProgram(L"\"" + remote::opcclientExe() + L"\" " + arguments);
    }
};

TEST_F(ClientAndFerrox, browsesReadsWritesAndWatchesTheDemoConfiguration)
{
    // The first call starts Ferrox through COM. It serves while it loads the demo (saying
    // OPC_STATUS_NOCONFIG), so a browse that comes first may not find the node yet.
    fxtest::ProgramRun run;
    remote::waitFor([&] { return (run = client(L"browse Simulation")).exitCode == 0; }, std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.out, "Byte    VT_I1  read/write\r\nDouble  VT_R8  read/write\r\nFloat   VT_R4  read/write\r\n"
                       "Long    VT_I4  read/write\r\nString  VT_BSTR  read/write\r\n");
    ASSERT_EQ(remote::ferroxProcesses().size(), 1u);

    run = client(L"browse --flat --filter Lo*");
    EXPECT_EQ(run.out, "Simulation.Long  VT_I4  read/write\r\n") << run.out;

    run = client(L"read Simulation.Long Simulation.Nope");
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_TRUE(std::regex_match(run.out, std::regex("Simulation\\.Long = -?\\d+  good \\(192\\)  " + isoTime +
                                                     "\r\nSimulation\\.Nope: 0xC0040008 .+\r\n")))
        << run.out;

    // The next simulation pass overwrites it: only the result can be checked.
    run = client(L"write Simulation.Double 2.5");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    EXPECT_EQ(run.out, "Simulation.Double: 0x00000000 Success.\r\n");
    run = client(L"--json read Simulation.Long");
    EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(\[\{"item":"Simulation\.Long","value":-?\d+,"type":"VT_I4",)"
                                                     R"("quality":192,"qualityText":"good","timestamp":")" +
                                                     isoTime + "\"\\}\\]\r\n")))
        << run.out;

    run = client(L"props Simulation.Double");
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_THAT(run.out, HasSubstr("   1  Item Canonical Data Type  5 (VT_R8)\r\n"));
    EXPECT_THAT(run.out, HasSubstr("   5  Item Access Rights        3 (read/write)\r\n"));

    // The simulated node changes while the client watches.
    run = client(L"subscribe Simulation.Long --rate 100 --seconds 3");
    EXPECT_EQ(run.exitCode, 0u) << run.out << run.err;
    std::set<std::string> values;
    const std::regex line("Simulation\\.Long = (-?\\d+)  good \\(192\\)  " + isoTime);
    for (std::size_t start = 0, end; (end = run.out.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::smatch m;
        const std::string text = run.out.substr(start, end - start);
        if (std::regex_match(text, m, line))
            values.insert(m[1]);
        else
            ADD_FAILURE() << text;
    }
    EXPECT_GE(values.size(), 2u) << run.out;

    // The client's groups went with it.
    run = client(L"--json status");
    EXPECT_THAT(run.out, HasSubstr("\"groups\":0,"));
}

} // namespace
