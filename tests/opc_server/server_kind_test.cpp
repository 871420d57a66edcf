/*
 * Checks that a path with spaces is put in quotes for the command line, where Windows would
 * otherwise split it at the space, and that other paths stay as they are.
 */
#include "fxl/opc/server/server_kind.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalServerCommand, quotesOnlyPathsWithSpaces)
{
    const struct {
        std::wstring path, command;
    } cases[] = {
        {L"Z:\\work\\build\\ferrox\\ferrox.exe", L"Z:\\work\\build\\ferrox\\ferrox.exe"},
        {L"C:\\Program Files\\Korvex\\ferrox.exe", L"\"C:\\Program Files\\Korvex\\ferrox.exe\""},
        {L"C:\\Korvex OPC\\bin\\ferrox.exe", L"\"C:\\Korvex OPC\\bin\\ferrox.exe\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fxl::opc::localServerCommand(c.path), c.command);
}

} // namespace
