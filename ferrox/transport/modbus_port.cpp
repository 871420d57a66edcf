/*
 * Finds serial ports, opens and sets up one, and moves whole request frames out and raw received
 * bytes in. A port is ready after open() and then configure(), since open() alone leaves the
 * driver's old speed and time-outs in place. The typed reads pass through sendRead() to sendPdu(),
 * which frames the PDU and writes it, while receive() returns bytes without judging them. One
 * mutex guards the handle, the strings, the speed and the last error, and is held during reads and
 * writes, so a handle cannot be closed under a running call. The frame log has a mutex of its own.
 */
#include "ferrox/transport/modbus_port.h"

#include "ferrox/transport/com_ports.h"
#include "ferrox/modbus/line_timing.h"

#include <winsock2.h>
#include <windows.h>

#include <array>

namespace ferrox::modbus {
namespace {

HANDLE asHandle(void* handle)
{
    return static_cast<HANDLE>(handle);
}

// COM10 and above open only through the device namespace; COM1..COM9 take it as well.
std::wstring devicePath(const std::wstring& name)
{
    return L"\\\\.\\" + name;
}

// The names in HARDWARE\DEVICEMAP\SERIALCOMM: every serial device the system knows, under
// whatever name its driver gave it.
std::vector<std::wstring> listedSerialDevices()
{
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        DWORD nameLength = static_cast<DWORD>(std::size(valueName));
        wchar_t data[256] = {};
        // One character of the zeroed buffer is held back (510 of 512 bytes), so the text stays
        // terminated even when the stored value is not.
        DWORD dataSize = sizeof(data) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        // An entry that does not fit or is no plain string is passed over, and the listing goes on
        // with the next index.
        if (rc == ERROR_SUCCESS && type == REG_SZ) {
            std::wstring name(data, dataSize / sizeof(wchar_t));
            // The size of a registry string normally counts its terminator: COM3 arrives as 10
            // bytes, so 5 characters, and is cut back to 4 to compare equal to a typed name.
            while (!name.empty() && name.back() == L'\0')
                name.pop_back();
            names.push_back(std::move(name));
        }
    }
    RegCloseKey(key);
    return names;
}

bool isSerialPort(const std::wstring& name)
{
    // The registry is read only when the first test does not accept the name.
    return isComPortName(name) || isSerialPortName(name, listedSerialDevices());
}

// Drops what is pending from the port's last user: buffered bytes and latched line errors.
void clearLine(HANDLE h)
{
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    DWORD errors = 0;
    ClearCommError(h, &errors, nullptr);
}

} // namespace

ModbusPort::ModbusPort(std::int32_t protocol) noexcept
    : protocol_(protocol), handle_(INVALID_HANDLE_VALUE)
{
}

ModbusPort::~ModbusPort()
{
    close();
}

std::intptr_t ModbusPort::open(const std::wstring& portName)
{
    std::lock_guard lock(mutex_);
    // Must come before the new open: ports are opened unshared, so this object's own old handle
    // would block the same port. It also empties portName_, which is why the name is stored after
    // it.
    closeLocked();
    // Kept even when the open fails below, so that reopen() has a name to try again.
    portName_ = portName;
    // The name may come from a configuration file: it must not reach a file, a disk or any
    // other device.
    if (protocol_ != protocolRtu || !isSerialPort(portName)) {
        openError_ = notASerialPort;
        return invalidHandle;
    }
    // Share mode 0 makes any second open fail while this handle lives; portIsPresent() counts such
    // a refusal as a port that is there.
    const HANDLE h = CreateFileW(devicePath(portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        openError_ = GetLastError();
        return invalidHandle;
    }
    openError_ = 0;
    handle_ = h;
    SetCommMask(h, EV_RXCHAR | EV_RXFLAG | EV_ERR);
    clearLine(h);
    return reinterpret_cast<std::intptr_t>(h);
}

bool ModbusPort::configure(std::uint32_t baudRate)
{
    std::lock_guard lock(mutex_);
    // Stored before the handle is tested: after a failed open(), a call here still records the
    // speed for reopen(), and openError_ keeps the reason the open failed.
    baudRate_ = baudRate;
    if (handle_ == INVALID_HANDLE_VALUE)
        return false;
    // Clears a leftover code from earlier calls, so refuse() reports an error of this set-up or,
    // if none was set, ERROR_GEN_FAILURE.
    SetLastError(0);
    const HANDLE h = asHandle(handle_);
    // A port that is not set up is not written to.
    const auto refuse = [this] {
        // Read before CloseHandle, which may change the thread's last error.
        openError_ = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
        CloseHandle(asHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
        return false;
    };
    if (baudRate == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return refuse();
    }

    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    // Starts from the driver's current state, so the fields not assigned below keep values the
    // driver accepts.
    if (!GetCommState(h, &dcb))
        return refuse();
    dcb.BaudRate = baudRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.fParity = FALSE;
    // Without parity, RTU uses a second stop bit to keep a character at 11 bits: 1 start, 8 data,
    // 2 stop. At 9600 baud that is about 1.15 ms for each byte.
    dcb.StopBits = TWOSTOPBITS;
    dcb.fBinary = TRUE;
    // The driver keeps what the port's last user set: every byte value is data on an RTU line,
    // so no flow control, no character handling, and a line error must not stop the port.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    // With fNull set the driver would discard received zero bytes: the 9-byte reply 11 03 04 12 34
    // 00 C8 9B 6D would arrive as 8 bytes and fail its checksum.
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb))
        return refuse();
    // Done again after open() because bytes that came in before SetCommState were sampled with the
    // old settings.
    clearLine(h);

    const WriteTimeouts write = writeTimeouts(baudRate);
    COMMTIMEOUTS timeouts{};
    // This value with both read totals at zero makes ReadFile return at once with what is
    // buffered, possibly nothing. receive() depends on it, because it holds the mutex that senders
    // need.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    // The limit for a write is the multiplier times the byte count plus the constant, so an 8-byte
    // request gets 8 multipliers and one constant, in milliseconds.
    timeouts.WriteTotalTimeoutMultiplier = write.multiplierMs;
    timeouts.WriteTotalTimeoutConstant = write.constantMs;
    if (!SetCommTimeouts(h, &timeouts))
        return refuse();
    return true;
}

void ModbusPort::close() noexcept
{
    std::lock_guard lock(mutex_);
    closeLocked();
}

// The caller must hold mutex_, which is not recursive; open() uses this form because it already
// has the lock.
void ModbusPort::closeLocked() noexcept
{
    if (handle_ != INVALID_HANDLE_VALUE) {
        if (protocol_ == protocolTcp) {
            closesocket(reinterpret_cast<SOCKET>(handle_));
            WSACleanup();
        } else {
            CloseHandle(asHandle(handle_));
        }
        handle_ = INVALID_HANDLE_VALUE;
    }
    portName_.clear();
    ipAddress_.clear();
}

void ModbusPort::drop() noexcept
{
    std::lock_guard lock(mutex_);
    if (handle_ != INVALID_HANDLE_VALUE && protocol_ == protocolRtu) {
        CloseHandle(asHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
}

bool ModbusPort::reopen()
{
    // Name and speed are copied out and the lock released first: open() and configure() take the
    // mutex themselves, and open() clears portName_ while it still needs the name passed to it.
    std::wstring name;
    std::uint32_t baud = 0;
    {
        std::lock_guard lock(mutex_);
        if (protocol_ != protocolRtu || portName_.empty())
            return false;
        if (handle_ != INVALID_HANDLE_VALUE)
            return true;
        name = portName_;
        baud = baudRate_;
    }
    return open(name) != invalidHandle && configure(baud);
}

std::uint32_t ModbusPort::openError() const noexcept
{
    std::lock_guard lock(mutex_);
    return openError_;
}

// Returns a copy made under the lock; a reference could be read while another thread clears the
// string.
std::wstring ModbusPort::getPortName() const
{
    std::lock_guard lock(mutex_);
    return portName_;
}

std::wstring ModbusPort::getIpAddress() const
{
    std::lock_guard lock(mutex_);
    return ipAddress_;
}

void ModbusPort::setIpAddress(const std::wstring& address)
{
    std::lock_guard lock(mutex_);
    ipAddress_ = address;
}

std::int32_t ModbusPort::getTcpPort() const noexcept
{
    std::lock_guard lock(mutex_);
    return tcpPort_;
}

void ModbusPort::setTcpPort(std::int32_t port) noexcept
{
    std::lock_guard lock(mutex_);
    tcpPort_ = port;
}

std::uint32_t ModbusPort::getBaudRate() const noexcept
{
    std::lock_guard lock(mutex_);
    return baudRate_;
}

// The answer may be out of date on return, so sendPdu() and receive() test the handle again under
// their own lock.
bool ModbusPort::isOpen() const noexcept
{
    std::lock_guard lock(mutex_);
    return handle_ != INVALID_HANDLE_VALUE;
}

std::size_t ModbusPort::buildFrame(std::span<std::uint8_t> out, std::uint8_t unit,
                                   std::span<const std::uint8_t> pdu) const noexcept
{
    // The qualifier is needed: inside the class the plain name finds this member, not the
    // namespace function.
    return modbus::buildFrame(protocol_, transactionId_, out, unit, pdu);
}

std::size_t ModbusPort::sendRead(std::uint8_t function, std::uint8_t unit, std::uint16_t start,
                                 std::uint16_t quantity) noexcept
{
    // The four read codes are consecutive in Modbus, from 1 for coils to 4 for input registers, so
    // a range test covers them.
    if (function < functionReadCoils || function > functionReadInputRegisters)
        return 0;
    return sendPdu(unit, readPdu(function, start, quantity));
}

std::size_t ModbusPort::sendPdu(std::uint8_t unit, std::span<const std::uint8_t> pdu) noexcept
{
    std::array<std::uint8_t, maxFrameLength> frame{};
    // Built before locking, which is sound because framing uses only the constant members
    // protocol_ and transactionId_. A length of 0 means there is nothing to send.
    const std::size_t length = pdu.empty() ? 0 : buildFrame(frame, unit, pdu);
    if (length == 0 || protocol_ != protocolRtu)
        return 0;

    std::lock_guard lock(mutex_);
    if (handle_ == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), frame.data(), static_cast<DWORD>(length), &written, nullptr))
        return 0;
    // Part of a frame is no request: the device cannot answer it.
    return written == length ? written : 0;
}

std::size_t ModbusPort::readCoils(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept
{
    return sendRead(functionReadCoils, unit, start, quantity);
}

std::size_t ModbusPort::readDiscreteInputs(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept
{
    return sendRead(functionReadDiscreteInputs, unit, start, quantity);
}

std::size_t ModbusPort::readHoldingRegisters(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept
{
    return sendRead(functionReadHoldingRegisters, unit, start, quantity);
}

std::size_t ModbusPort::readInputRegisters(std::uint8_t unit, std::uint16_t start, std::uint16_t quantity) noexcept
{
    return sendRead(functionReadInputRegisters, unit, start, quantity);
}

std::ptrdiff_t ModbusPort::receive(std::span<std::uint8_t> into) noexcept
{
    std::lock_guard lock(mutex_);
    if (protocol_ != protocolRtu || handle_ == INVALID_HANDLE_VALUE)
        return -1;
    DWORD got = 0;
    // ReadFile counts in a DWORD, so a larger span is capped instead of having its size wrap
    // round.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(into.size(), MAXDWORD));
    if (!ReadFile(asHandle(handle_), into.data(), ask, &got, nullptr))
        return -1;
    // Zero means that nothing has arrived yet, not an error; a frame may also come in pieces over
    // several calls.
    return static_cast<std::ptrdiff_t>(got);
}

namespace {

// Whether the port's device is there now: a name whose device has gone (an adapter pulled out, a
// mapping to nothing) is no choice. A port another program holds is there.
bool portIsPresent(const std::wstring& name)
{
    // Access 0 asks only about the device, without the right to read or write.
    HANDLE h = ::CreateFileW(devicePath(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Only the two not-found errors mean absence; access denied, as for a port in use, counts
        // as present.
        return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    }
    // Wine opens a name whose mapping leads nowhere, as a file of no known type.
    const bool present = ::GetFileType(h) == FILE_TYPE_CHAR;
    ::CloseHandle(h);
    return present;
}

} // namespace

bool enumerateComPorts(std::vector<std::wstring>& ports)
{
    ports.clear();
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // A failed version query or a platform outside the NT family yields an empty list and true,
    // not an error.
    if (!GetVersionExW(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return true;

    // The list has no size query; grow the buffer until it fits.
    std::vector<wchar_t> buffer(65535);
    for (;;) {
        const DWORD n = QueryDosDeviceW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n != 0) {
            ports = comPortsFromDeviceList(std::wstring_view(buffer.data(), n));
            std::erase_if(ports, [](const std::wstring& port) { return !portIsPresent(port); });
            return true;
        }
        // Growing by four from 65535 gives 262140, 1048560, 4194240 and 16776960 characters; that
        // last size is still below 1 << 24, so one more try follows at 67107840 before giving up.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 24))
            return false;
        buffer.resize(buffer.size() * 4);
    }
}

void ModbusPort::setFrameLog(std::shared_ptr<FrameLog> log)
{
    std::lock_guard lock(logMutex_);
    // Set before the move, which leaves log empty.
    logging_.store(log != nullptr, std::memory_order_relaxed);
    frameLog_ = std::move(log);
}

std::shared_ptr<FrameLog> ModbusPort::frameLog() const
{
    // Lets threads skip the mutex when no log is kept. The flag is only a hint: the pointer is
    // read under the lock and may be null by then, so callers test the result. The returned share
    // keeps a log alive after it is replaced.
    if (!logging_.load(std::memory_order_relaxed))
        return nullptr;
    std::lock_guard lock(logMutex_);
    return frameLog_;
}

} // namespace ferrox::modbus
