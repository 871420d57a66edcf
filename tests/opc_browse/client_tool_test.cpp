/*
 * Runs the command-line client's browse and read functions against a server in another process,
 * and checks ids, values as text, qualities and errors.
 */
#include "browse_client.h"

#include "idl/opc_error.h"
#include "tools/opc_client/client.h"

namespace browsetest {
namespace {

using ClientTool = ServerFixture;

TEST_P(ClientTool, browsesBranchesAndReadsItemsAsText)
{
    auto b = as<IOPCBrowse>();
    std::vector<std::wstring> seen;
    for (const opcclient::Element& e : opcclient::browseBranch(*b.get(), L"Line"))
        seen.push_back(e.id + (e.isItem ? L"" : L"/"));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"Line.A", L"Line.B", L"Line.C", L"Line.D", L"Line.E", L"Line.Sub/"}));
    // A branch that cannot be browsed throws, unlike an unknown item in a read.
    EXPECT_THROW(opcclient::browseBranch(*b.get(), L"Nope"), opcclient::Failure);

    auto io = as<IOPCItemIO>();
    // The unknown id fails alone, in its own slot, and the two values before it still arrive.
    const auto values = opcclient::readItems(*io.get(), {L"Pump1.Pressure", L"Pump1.Status", L"Nope"});
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].value, L"1.5");
    EXPECT_EQ(values[0].quality, 192);
    EXPECT_EQ(values[1].value, L"running");
    EXPECT_EQ(values[2].error, OPC_E_INVALIDITEMID);
}

INSTANTIATE_TEST_SUITE_P(, ClientTool, testing::Values(Where::acrossProcesses), whereName);

} // namespace
} // namespace browsetest
