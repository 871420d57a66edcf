// A Modbus RTU node on the COM port named by FX_MODBUS_PORT, which tools/modbus_serial_test.sh
// connects to a running slave: the node opens it, holds it open while it exists, and a saved
// configuration opens it again when loaded.
#include "../editor_fixture.h"

#include "ferrox/config/koc_file.h"

#include <windows.h>

#include <cstdlib>

namespace {

using namespace fixture;

std::wstring portName()
{
    const char* value = std::getenv("FX_MODBUS_PORT");
    const std::string text = value && *value ? value : "COM7";
    return std::wstring(text.begin(), text.end());
}

struct Rig {
    Rig() { space.finalConstruct(L"."); }
    fxl::opc::address_space::AddressSpace space;
    CServerTree model{std::make_unique<fxl::opc::ServerKind>(), space, ThreadBodies{}};
    FakeTree tree;
    FakeWindow window;
    ConfigEditor editor{model, tree, window};
};

TEST(RtuNode, opensItsPortKeepsItAndReopensItFromAFile)
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring path = std::wstring(temp) + L"rtu_node_" + std::to_wstring(::GetCurrentProcessId()) + L".koc";
    PortPtr first;
    {
        Rig rig;
        ASSERT_NE(rig.editor.addRtuNode(L"Pump", portName(), 19200, 17, false), 0u);
        rig.editor.addTag(L"P", VT_I4, i4(0), 0, 3, 0, 0);
        first = rig.model.record(0)->port;
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isOpen());
        EXPECT_GT(first->readHoldingRegisters(17, 0, 1), 0u); // the request goes out on the line

        ASSERT_TRUE(rig.editor.saveConfiguration(path));
        rig.model.deleteItem(L"Pump");
        EXPECT_FALSE(first->isOpen());
        EXPECT_TRUE(rig.space.isExistBranch(L""));
    }
    Rig back;
    ASSERT_TRUE(back.editor.openConfiguration(path));
    ::DeleteFileW(path.c_str());
    EXPECT_TRUE(back.window.errors.empty());
    ASSERT_EQ(back.model.recordCount(), 2u);
    const PortPtr port = back.model.record(0)->port;
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->getPortName(), portName());
    EXPECT_EQ(port->getBaudRate(), 19200u);
    EXPECT_EQ(back.model.record(0)->slave, 17);
    EXPECT_EQ(back.model.record(1)->itemId, L"Pump.P");
}

TEST(RtuNode, theServerTreeClosesItsPortsAtItsEnd)
{
    PortPtr port;
    {
        Rig rig;
        ASSERT_EQ(rig.model.addRtuNode(L"", L"N", portName(), 9600, 1, false), 0);
        port = rig.model.record(0)->port;
        EXPECT_TRUE(port->isOpen());
    }
    EXPECT_FALSE(port->isOpen());
}

} // namespace
