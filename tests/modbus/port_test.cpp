#include "ferrox/modbus/com_ports.h"
#include "ferrox/modbus/modbus_port.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;
using Names = std::vector<std::wstring>;

TEST(ComPortsFromDeviceList, takesComNamesInListOrder)
{
    using namespace std::string_view_literals;
    struct Case {
        std::wstring_view list;
        Names ports;
    };
    const Case cases[] = {
        {L"COM1\0COM10\0com7\0COMX1\0COM\0LPT1\0\0"sv, {L"COM1", L"COM10", L"com7", L"COMX1"}},
        {L"LPT1\0cOm3\0C:\0PhysicalDrive0\0\0"sv, {L"cOm3"}},
        {L"\0COM1\0\0"sv, {}},       // the empty name ends the list
        {L"COM2\0COM3"sv, {L"COM2", L"COM3"}}, // list cut off without its terminator
        {L""sv, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comPortsFromDeviceList(c.list), c.ports);
}

TEST(IsDeviceName, acceptsDeviceNamesOnly)
{
    for (const wchar_t* name : {L"COM1", L"COM10", L"com7", L"COMX1", L"CNCA0"})
        EXPECT_TRUE(isDeviceName(name)) << name;
    for (const wchar_t* name : {L"", L"C:\\windows\\win.ini", L"..\\COM1", L"COM1/x", L"C:", L"COM*", L"a\nb", L".",
                                L"..", L"\\\\.\\COM1"})
        EXPECT_FALSE(isDeviceName(name)) << name;
    EXPECT_FALSE(isDeviceName(std::wstring(65, L'C')));
}

TEST(EnumerateComPorts, readsTheSystemList)
{
    Names ports{L"stale"};
    ASSERT_TRUE(enumerateComPorts(ports));
    for (const auto& p : ports)
        EXPECT_EQ(_wcsnicmp(p.c_str(), L"COM", 3), 0) << p;
}

TEST(ModbusPort, closedPortSendsAndReadsNothing)
{
    ModbusPort port(protocolRtu);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.readHoldingRegisters(1, 0, 1), 0u);
    EXPECT_EQ(port.readCoils(1, 0, 1), 0u);
    std::array<std::uint8_t, ModbusPort::receiveSize> in{};
    EXPECT_EQ(port.receive(in), -1);
    EXPECT_FALSE(port.configure(9600));
}

TEST(ModbusPort, missingPortFailsAndStaysClosed)
{
    ModbusPort port(protocolRtu);
    EXPECT_EQ(port.open(L"COM250"), ModbusPort::invalidHandle);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.getPortName(), L"COM250");
    EXPECT_EQ(port.readInputRegisters(1, 0, 1), 0u);
}

TEST(ModbusPort, aFilePathIsNotOpened)
{
    wchar_t windows[MAX_PATH] = {};
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring file = std::wstring(windows) + L"\\win.ini";
    ASSERT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    ModbusPort port(protocolRtu);
    EXPECT_EQ(port.open(file), ModbusPort::invalidHandle);
    EXPECT_FALSE(port.isOpen());
}

TEST(ModbusPort, closeEmptiesTheStringsAndIsHarmlessTwice)
{
    ModbusPort tcp(protocolTcp);
    tcp.setIpAddress(L"10.0.0.5");
    EXPECT_EQ(tcp.getIpAddress(), L"10.0.0.5");
    EXPECT_EQ(tcp.getPortName(), L"");
    EXPECT_EQ(tcp.open(L"COM1"), ModbusPort::invalidHandle); // a TCP port opens no serial device
    tcp.close();
    tcp.close();
    EXPECT_EQ(tcp.getIpAddress(), L"");
    EXPECT_EQ(tcp.getPortName(), L"");
    EXPECT_FALSE(tcp.isOpen());
    EXPECT_EQ(tcp.getProtocol(), protocolTcp);
}

} // namespace
