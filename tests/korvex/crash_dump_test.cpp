/*
 * Starts a helper program that crashes in a chosen way, then checks from outside what is left: the
 * exit code and the dump files. The crash needs a process of its own because it ends the process
 * it happens in. Each run gets an emptied folder as its LOCALAPPDATA, so a dump found there can
 * only come from that run.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

// Runs the helper with LOCALAPPDATA at `folder`; its exit code.
DWORD runHelper(const fs::path& folder, const std::wstring& how)
{
    // An environment block is a row of null-terminated strings closed by one more null. The
    // inherited LOCALAPPDATA is left out whatever its case, as the 13 characters compared include
    // the equals sign, and the test's own is added.
    std::wstring environment;
    for (const wchar_t* block = ::GetEnvironmentStringsW(), *p = block; *p; p += std::wcslen(p) + 1)
        if (_wcsnicmp(p, L"LOCALAPPDATA=", 13) != 0)
            environment.append(p).push_back(L'\0');
    environment.append(L"LOCALAPPDATA=" + folder.wstring()).push_back(L'\0');
    environment.push_back(L'\0');
    // CreateProcessW may write into its command line, hence a modifiable string; the quotes keep a
    // path with spaces in one piece.
    std::wstring line = L"\"" + fxtest::windowsPath(FX_CRASH_HELPER) + L"\" " + how;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                          environment.data(), nullptr, &si, &pi))
        return 0xFFFFFFFF;
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(pi.hProcess, STILL_ACTIVE);
        ::WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
}

std::vector<fs::path> dumpsIn(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    // With an error code instead of an exception, a missing folder simply yields an empty list.
    for (const auto& entry : fs::directory_iterator(folder / L"Korvex" / L"Dumps", ec))
        found.push_back(entry.path());
    return found;
}

TEST(CrashDump, aCrashLeavesAMinidumpNamedAfterTheProgram)
{
    for (const std::wstring how : {L"fault", L"throw"}) {
        SCOPED_TRACE(testing::PrintToString(how));
        const fs::path folder = fs::temp_directory_path() / (L"ferrox_dump_" + how);
        fs::remove_all(folder);
        fs::create_directories(folder);
        EXPECT_NE(runHelper(folder, how), 0u);
        const auto dumps = dumpsIn(folder);
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(dumps[0].filename().wstring().rfind(L"crash_helper-", 0), 0u) << dumps[0];
        EXPECT_EQ(dumps[0].extension(), L".dmp");
        char signature[4] = {};
        std::ifstream(dumps[0], std::ios::binary).read(signature, 4);
        EXPECT_EQ(std::string(signature, 4), "MDMP");
        EXPECT_GT(fs::file_size(dumps[0]), 1000u);
        fs::remove_all(folder);
    }
}

// The dump cannot be written while another thread holds the heap: the process still ends, with
// the crash's code, once the writer's patience (set to 2 s) is out, instead of hanging.
TEST(CrashDump, aCrashWhileAnotherThreadHoldsTheHeapStillEndsTheProcess)
{
    const fs::path folder = fs::temp_directory_path() / L"ferrox_dump_heap_held";
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The exact code matters: a helper killed after the minute's wait would return STILL_ACTIVE
    // instead.
    EXPECT_EQ(runHelper(folder, L"heap-held"), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace
