/*
 * Checks which names count as serial ports, which ports are listed as present, and that a port
 * object refuses to open other devices and files. The name tests run on tables, while the
 * enumeration test sets the result against the port mappings in the registry and the existence of
 * the mapped targets. The port tests need no serial device: they use refused names, an absent port
 * or a port that was not opened, and check that it stays closed and that reads give 0.
 */
#include "ferrox/transport/com_ports.h"
#include "ferrox/transport/modbus_port.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;
using Names = std::vector<std::wstring>;

TEST(ComPortsFromDeviceList, takesComNamesInListOrder)
{
    using namespace std::string_view_literals;
    // The list holds names that each end in a NUL, with one more NUL at the end. The sv suffix
    // keeps the inner NULs; built from a plain pointer, the view would stop after the first name.
    struct Case {
        std::wstring_view list;
        Names ports;
    };
    // The filter wants COM in any case plus at least one more character, so COMX1 passes while COM
    // and LPT1 drop out. It is looser than isComPortName, which refuses COMX1.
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

TEST(SerialPortNames, onlyComPortsAndListedSerialDevices)
{
    // CNCA0 and ttyUSB0 are accepted as serial ports through this list alone, since neither is a
    // COM name. The match ignores case but must cover the whole name, so CNCA0\x fails.
    const std::vector<std::wstring> listed{L"CNCA0", L"COM7", L"ttyUSB0"};
    // A COM name needs a number from 1 to 256 without sign, leading zero or trailing character:
    // COM256 passes, COM257 and COM01 do not.
    const struct {
        std::wstring name;
        bool comPort;
        bool serialPort; // with `listed`
    } cases[] = {
        {L"COM1", true, true}, {L"COM9", true, true}, {L"COM10", true, true}, {L"com7", true, true},
        {L"cOm256", true, true}, {L"COM255", true, true},
        {L"COM0", false, false}, {L"COM257", false, false}, {L"COM01", false, false}, {L"COM1000", false, false},
        {L"COM", false, false}, {L"COMX1", false, false}, {L"COM1:", false, false}, {L"COM1 ", false, false},
        {L"COM-1", false, false}, {L"COM+1", false, false}, {L"\\\\.\\COM1", false, false},
        {L"NUL", false, false}, {L"CON", false, false}, {L"PRN", false, false}, {L"AUX", false, false},
        {L"PIPE", false, false}, {L"CONOUT$", false, false}, {L"PhysicalDrive0", false, false},
        {L"C:", false, false}, {L"C:\\windows\\win.ini", false, false}, {L"..\\COM1", false, false},
        {L"", false, false},
        {L"CNCA0", false, true}, {L"cnca0", false, true}, {L"TTYUSB0", false, true},
        {L"CNCA1", false, false}, {L"CNCA0\\x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "name \"" << std::string(c.name.begin(), c.name.end()) << '"');
        EXPECT_EQ(isComPortName(c.name), c.comPort);
        EXPECT_EQ(isSerialPortName(c.name, listed), c.serialPort);
        // With nothing listed, the COM name rule decides alone, so CNCA0 is refused here.
        EXPECT_EQ(isSerialPortName(c.name, {}), c.comPort);
    }
}

// Names of the ports the prefix maps (HKLM\Software\Wine\Ports).
Names mappedPorts()
{
    Names names;
    HKEY key = nullptr;
    // A key that can't be opened gives an empty list, which the enumeration test reports as a
    // failed precondition.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumValueW reads n as the buffer size in characters and overwrites it with the length
        // of the name, so it has to be set again for each value.
        DWORD n = 256;
        if (::RegEnumValueW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (_wcsnicmp(name, L"COM", 3) == 0)
            names.emplace_back(name, n);
    }
    ::RegCloseKey(key);
    return names;
}

// Where the prefix maps a port to (a pty link of the tests, that exists only while one runs).
std::wstring mappedTarget(const std::wstring& port)
{
    wchar_t target[1024] = {};
    // RegGetValueW counts in bytes, not characters.
    DWORD size = sizeof target;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", port.c_str(), RRF_RT_REG_SZ, nullptr, target,
                       &size) != ERROR_SUCCESS)
        return L"";
    // "\\?\": a file named com7 is no device name there.
    std::wstring path = L"\\\\?\\Z:" + std::wstring(target);
    // Windows does not turn slashes into backslashes in a path that starts with \\?\, so it is
    // done here: /tmp/x becomes \\?\Z:\tmp\x.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

TEST(EnumerateComPorts, listsThePortsThatArePresentAndNoneWhoseDeviceIsGone)
{
    const Names mapped = mappedPorts();
    ASSERT_FALSE(mapped.empty()) << "the prefix maps COM7 (tools/prefix.d/modbus_ports.sh)";
    auto present = [](const std::wstring& port) {
        return ::GetFileAttributesW(mappedTarget(port).c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    // Presence is noted before the enumeration and looked up again afterwards. A port that came or
    // went in between has no certain answer and is skipped.
    std::vector<bool> before;
    for (const auto& m : mapped)
        before.push_back(present(m));
    // The old entry shows that the vector is replaced, not appended to: "stale" would fail the COM
    // prefix check below.
    Names ports{L"stale"};
    ASSERT_TRUE(enumerateComPorts(ports));
    for (const auto& p : ports)
        EXPECT_EQ(_wcsnicmp(p.c_str(), L"COM", 3), 0) << testing::PrintToString(p);
    // Skipping three characters to reach the number relies on mappedPorts keeping just the names
    // that start with COM.
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        // The serial tests running beside this one make and remove the links of COM7 and COM8
        // (a present port being listed is their check); the rest are the benchmark's.
        if (_wtoi(mapped[i].c_str() + 3) < 9 || present(mapped[i]) != before[i])
            continue;
        // Case is ignored because the registry may spell a name differently from the enumeration.
        const bool listed = std::any_of(ports.begin(), ports.end(),
                                        [&](const std::wstring& p) { return _wcsicmp(p.c_str(), mapped[i].c_str()) == 0; });
        EXPECT_EQ(listed, before[i]) << testing::PrintToString(mapped[i]) << " "
                                     << testing::PrintToString(mappedTarget(mapped[i]));
    }
}

// A configuration file names the port: nothing but a serial port may be opened, even a device
// that exists.
TEST(ModbusPort, otherDevicesAndFilesAreNotOpened)
{
    wchar_t windows[MAX_PATH] = {};
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    // The file must exist, or a failed open would say nothing about the name check.
    const std::wstring file = std::wstring(windows) + L"\\win.ini";
    ASSERT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    const HANDLE nul = CreateFileW(L"\\\\.\\NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE) << "NUL exists, so only the name check can refuse it";
    // Closed before the loop, so that no handle held here can be the cause of a refusal.
    CloseHandle(nul);

    for (const std::wstring& name : {std::wstring(L"NUL"), std::wstring(L"nul"), std::wstring(L"CON"),
                                     std::wstring(L"CONOUT$"), std::wstring(L"PhysicalDrive0"), std::wstring(L"PIPE"),
                                     file}) {
        SCOPED_TRACE(testing::PrintToString(name));
        ModbusPort port(protocolRtu);
        EXPECT_EQ(port.open(name), ModbusPort::invalidHandle);
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(port.readHoldingRegisters(1, 0, 1), 0u);
    }
}

TEST(ModbusPort, closedPortSendsAndReadsNothing)
{
    ModbusPort port(protocolRtu);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.readHoldingRegisters(1, 0, 1), 0u);
    EXPECT_EQ(port.readCoils(1, 0, 1), 0u);
    // The buffer has full size, so the -1 below comes from the closed port and not from a lack of
    // room.
    std::array<std::uint8_t, ModbusPort::receiveSize> in{};
    EXPECT_EQ(port.receive(in), -1);
    EXPECT_FALSE(port.configure(9600));
}

TEST(ModbusPort, missingPortFailsAndStaysClosed)
{
    ModbusPort port(protocolRtu);
    // COM250 lies within 1 to 256 and so has a valid name; the open fails because there is no such
    // device. The name is kept after the failure.
    EXPECT_EQ(port.open(L"COM250"), ModbusPort::invalidHandle);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.getPortName(), L"COM250");
    EXPECT_EQ(port.readInputRegisters(1, 0, 1), 0u);
}

TEST(ModbusPort, closeEmptiesTheStringsAndIsHarmlessTwice)
{
    ModbusPort tcp(protocolTcp);
    tcp.setIpAddress(L"10.0.0.5");
    EXPECT_EQ(tcp.getIpAddress(), L"10.0.0.5");
    EXPECT_EQ(tcp.getPortName(), L"");
    EXPECT_EQ(tcp.open(L"COM1"), ModbusPort::invalidHandle); // a TCP port opens no serial device
    // The first close clears the address, the second finds nothing left to do. The protocol is no
    // connection state and survives both.
    tcp.close();
    tcp.close();
    EXPECT_EQ(tcp.getIpAddress(), L"");
    EXPECT_EQ(tcp.getPortName(), L"");
    EXPECT_FALSE(tcp.isOpen());
    EXPECT_EQ(tcp.getProtocol(), protocolTcp);
}

} // namespace
