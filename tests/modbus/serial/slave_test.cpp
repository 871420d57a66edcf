// Runs against tools/modbus_slave.py on the COM port named by FX_MODBUS_PORT (started by
// tools/modbus_serial_test.sh); the values below are that slave's contents.
#include "ferrox/transport/modbus_port.h"
#include "ferrox/modbus/receive_buffer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox::modbus;
using namespace std::chrono_literals;

// Requests in these tests address this unit. It is 0x11 on the wire, the same byte as XON, which
// configureClearsTheLineStateAnotherProgramLeft depends on.
constexpr std::uint8_t unit = 17;
// A variable that is set but empty counts as unset, so both cases give the fallback. The result is
// a copy, independent of the storage getenv points into.
std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Read during static initialisation, before any test runs, so the text must begin with a decimal
// number: stoul throws on anything else.
const std::uint32_t baudRate = static_cast<std::uint32_t>(std::stoul(environment("FX_MODBUS_BAUD", "19200")));
// The slave answers byte by byte: every response must be assembled from pieces.
const bool slowLine = environment("FX_MODBUS_SLOW_LINE", "").size() > 0;

// On a slow line replies arrive byte by byte, but a loaded machine may poll the port only once
// a short reply has come whole: over the run, some replies must have come in pieces.
int responses = 0;
// Raised only by expectTags; tests that call ask or await directly leave both counters alone.
int responsesInPieces = 0;

// A global environment is torn down after the last suite, so the check sees the counters of the
// whole run rather than of one test.
class PiecesSeen : public testing::Environment {
public:
    void TearDown() override
    {
        // A run in which expectTags got no complete reply, such as a filtered one, has nothing to
        // judge and must not fail here.
        if (slowLine && responses > 0) {
            EXPECT_GT(responsesInPieces, 0) << "no reply of " << responses << " was assembled from pieces";
        }
    }
};
// The call registers the environment before main starts the tests. GoogleTest owns the object and
// deletes it, so it must not be deleted through this pointer.
testing::Environment* const piecesSeen = testing::AddGlobalTestEnvironment(new PiecesSeen);

std::wstring portName()
{
    const std::string text = environment("FX_MODBUS_PORT", "COM7");
    // Widens char by char, which is enough for ASCII names such as COM7.
    return std::wstring(text.begin(), text.end());
}

HANDLE handleOf(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

// One value expected from a reply. The address is the slave's own, not an offset into the reply:
// with a request starting at 100, the third register is 102.
struct Tag {
    std::uint16_t address;
    std::uint16_t dataType;
    ValueRecord expected;
};

ValueRecord longValue(std::int32_t v)
{
    ValueRecord r;
    r.vt = vtI4;
    r.lVal = v;
    return r;
}

// Takes a signed byte: register 200 (0x00C8) read as vtI1 is expected as 200 - 256 = -56.
ValueRecord byteValue(std::int8_t v)
{
    ValueRecord r;
    r.vt = vtI1;
    r.cVal = v;
    return r;
}

// expectTags compares bit patterns without tolerance, so expected values must be exactly
// representable; whole numbers such as 43981 are.
ValueRecord floatValue(float v)
{
    ValueRecord r;
    r.vt = vtR4;
    r.fltVal = v;
    return r;
}

ValueRecord doubleValue(double v)
{
    ValueRecord r;
    r.vt = vtR8;
    r.dblVal = v;
    return r;
}

// The port is opened once for the suite and shared through the static members, while each test
// gets a fresh object and so its own buffer and piece count. ask sends a request and await gathers
// the reply; expectTags builds on both to check values and then releases the reply. A test that
// closes the port must open and configure it again and update handle_ and configured_, or SetUp
// fails for the tests after it.
class SlaveTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Nothing is asserted here: the outcome stays in handle_ and configured_, and SetUp
        // reports it for each test.
        port_ = std::make_unique<ModbusPort>(protocolRtu);
        handle_ = port_->open(portName());
        if (handle_ != ModbusPort::invalidHandle)
            configured_ = port_->configure(baudRate);
    }

    static void TearDownTestSuite() { port_.reset(); }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so tests may assume an open,
        // configured port.
        ASSERT_NE(handle_, ModbusPort::invalidHandle) << "cannot open the slave's port";
        ASSERT_TRUE(configured_);
        drain();
    }

    // Throws away whatever a previous test left on the line.
    void drain()
    {
        std::array<std::uint8_t, ModbusPort::receiveSize> piece{};
        // Reads return at once, so this takes only what has already arrived; it stops on an empty
        // line (0) and on an error (negative).
        while (port_->receive(piece) > 0) {
        }
        buffer_.clear();
        pieces_ = 0;
    }

    // Collects pieces until the response to `request` at the front of the buffer is decided.
    ResponseCheck await(const ReadRequest& request)
    {
        std::array<std::uint8_t, ModbusPort::receiveSize> piece{};
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        for (;;) {
            // Checked before reading, because the buffer may already hold this reply, received
            // together with the one before it.
            const ResponseCheck check = buffer_.check(request);
            // After three seconds the status is still incomplete, and the caller's assertion on it
            // fails instead of the test hanging.
            if (check.status != ResponseStatus::incomplete || std::chrono::steady_clock::now() > deadline)
                return check;
            const std::ptrdiff_t n = port_->receive(piece);
            if (n < 0)
                return check;
            // An empty read returns immediately; without the pause the loop would spin at full
            // load until the next byte.
            if (n == 0)
                std::this_thread::sleep_for(1ms);
            else {
                buffer_.append(std::span(piece).first(static_cast<std::size_t>(n)));
                ++pieces_;
            }
        }
    }

    ResponseCheck ask(const ReadRequest& request)
    {
        // An RTU read request is 8 bytes: unit, function, two each for start and quantity, and two
        // of CRC.
        EXPECT_EQ(port_->sendRead(request.function, request.unit, request.start, request.quantity), 8u);
        pieces_ = 0;
        return await(request);
    }

    // Returns void because the ASSERT macros leave the function with a plain return.
    void expectTags(const ReadRequest& request, const std::vector<Tag>& tags)
    {
        const ResponseCheck check = ask(request);
        ASSERT_EQ(check.status, ResponseStatus::complete) << "error " << int(check.error);
        ++responses;
        if (pieces_ > 1)
            ++responsesInPieces;
        for (const Tag& t : tags) {
            SCOPED_TRACE(testing::Message() << "address " << t.address << " type " << t.dataType);
            const auto got = buffer_.value(request, t.address, t.dataType);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->vt, t.expected.vt);
            EXPECT_EQ(got->bits, t.expected.bits);
        }
        // Release takes this reply off the front; an empty buffer afterwards shows that the slave
        // sent no bytes beyond it.
        buffer_.release(check);
        EXPECT_TRUE(buffer_.empty());
    }

    static inline std::unique_ptr<ModbusPort> port_;
    static inline std::intptr_t handle_ = ModbusPort::invalidHandle;
    static inline bool configured_ = false;
    ReceiveBuffer buffer_;
    int pieces_ = 0;
};

TEST_F(SlaveTest, portIsListedAndConfigured8N2WithReadsThatReturnAtOnce)
{
    std::vector<std::wstring> ports;
    ASSERT_TRUE(enumerateComPorts(ports));
    EXPECT_NE(std::find(ports.begin(), ports.end(), portName()), ports.end());

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(GetCommState(handleOf(handle_), &dcb));
    EXPECT_EQ(dcb.BaudRate, baudRate);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);

    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(handleOf(handle_), &t));
    // MAXDWORD here with both read totals at zero makes ReadFile return at once with whatever has
    // been received. drain and await rely on that.
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    // The write timeout must outlast a request: 8 bytes of 11 bits (start, 8 data, 2 stop). At
    // 19200 baud that is 704000 / 19200 = 36 ms, plus 1 for the fraction cut off.
    EXPECT_GE(8 * t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant, 8u * 11 * 1000 / baudRate + 1);

    std::array<std::uint8_t, ModbusPort::receiveSize> piece{};
    EXPECT_EQ(port_->receive(piece), 0);
    EXPECT_EQ(port_->getPortName(), portName());
    EXPECT_EQ(port_->getBaudRate(), baudRate);
}

// Coils come packed eight to a byte, lowest bit first, so 18 coils fill three bytes and coil 17 is
// bit 1 of the third.
TEST_F(SlaveTest, readCoils)
{
    expectTags({unit, functionReadCoils, 0, 18},
               {{0, vtI4, longValue(1)}, {1, vtI4, longValue(0)}, {3, vtI1, byteValue(1)}, {5, vtR4, floatValue(0)},
                {8, vtI4, longValue(1)}, {14, vtI4, longValue(0)}, {15, vtR8, doubleValue(1)}, {17, vtI4, longValue(1)}});
    // The same coils from another start: coil 8 was bit 0 of the second byte above and is now bit
    // 3 of the first, since 8 - 5 = 3.
    expectTags({unit, functionReadCoils, 5, 4},
               {{5, vtI4, longValue(0)}, {6, vtI4, longValue(1)}, {7, vtI4, longValue(1)}, {8, vtI4, longValue(1)}});
}

TEST_F(SlaveTest, readDiscreteInputs)
{
    expectTags({unit, functionReadDiscreteInputs, 0, 12},
               {{0, vtI4, longValue(0)}, {1, vtI4, longValue(1)}, {4, vtI1, byteValue(1)}, {7, vtI4, longValue(0)},
                {8, vtI4, longValue(1)}, {9, vtR4, floatValue(1)}, {11, vtI4, longValue(0)}});
}

// Registers widen unsigned to vtI4, so 0xFFFF gives 65535 and not -1, while vtI1 gives a signed
// result.
TEST_F(SlaveTest, readHoldingRegisters)
{
    expectTags({unit, functionReadHoldingRegisters, 0, 10},
               {{0, vtI4, longValue(0x1234)}, {1, vtI1, byteValue(-56)}, {2, vtI4, longValue(65535)},
                {3, vtR8, doubleValue(32768)}, {6, vtI4, longValue(100)}, {7, vtI1, byteValue(-56)},
                {8, vtR4, floatValue(43981)}, {9, vtI4, longValue(1)}});
}

// A start other than zero shows that tag addresses are taken relative to the request.
TEST_F(SlaveTest, readInputRegisters)
{
    expectTags({unit, functionReadInputRegisters, 100, 5},
               {{100, vtI4, longValue(1)}, {101, vtI1, byteValue(-1)}, {102, vtI4, longValue(200)},
                {103, vtI4, longValue(32767)}, {104, vtR4, floatValue(42)}});
}

TEST_F(SlaveTest, addressesTheSlaveDoesNotHoldGiveAModbusException)
{
    // The coil request covers 16 to 18, of which readCoils gets 16 and 17: a range held only in
    // part is refused as a whole.
    const ReadRequest requests[] = {
        {unit, functionReadHoldingRegisters, 500, 1},
        {unit, functionReadInputRegisters, 0, 1},
        {unit, functionReadCoils, 16, 3},
        {unit, functionReadDiscreteInputs, 200, 2},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(testing::Message() << "function " << int(request.function) << " start " << request.start);
        const ResponseCheck check = ask(request);
        ASSERT_EQ(check.status, ResponseStatus::exception) << "status " << int(check.status);
        EXPECT_EQ(check.exceptionCode, 2); // illegal data address
        // An exception reply carries no data, so even an address inside the request yields no
        // value.
        EXPECT_FALSE(buffer_.value(request, request.start, vtI4));
        buffer_.release(check);
        EXPECT_TRUE(buffer_.empty());
    }
}

// Both replies are left to arrive before the first is examined, so one buffer may hold them back
// to back; releasing the first must leave the second intact.
TEST_F(SlaveTest, repliesToTwoRequestsAreTakenApartInOrder)
{
    const ReadRequest first{unit, functionReadHoldingRegisters, 2, 2};
    const ReadRequest second{unit, functionReadInputRegisters, 104, 1};
    ASSERT_EQ(port_->readHoldingRegisters(first.unit, first.start, first.quantity), 8u);
    // RTU frames are separated by silence, and the slave needs time to answer before the next
    // request goes out.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(port_->readInputRegisters(second.unit, second.start, second.quantity), 8u);
    std::this_thread::sleep_for(100ms);

    const ResponseCheck one = await(first);
    ASSERT_EQ(one.status, ResponseStatus::complete);
    EXPECT_EQ(buffer_.value(first, 3, vtI4)->lVal, 0x8000);
    buffer_.release(one);
    const ResponseCheck two = await(second);
    ASSERT_EQ(two.status, ResponseStatus::complete);
    EXPECT_EQ(buffer_.value(second, 104, vtI4)->lVal, 42);
}

// As the polling does: one thread writes requests with a pause after each, another reads.
TEST_F(SlaveTest, requestsFromOneThreadAndReadsFromAnother)
{
    std::vector<ReadRequest> requests;
    // Starts run from 0 to 7 with two registers each, so the highest address is 8, within the ten
    // values listed below.
    for (std::uint16_t i = 0; i < 12; ++i)
        requests.push_back({unit, functionReadHoldingRegisters, static_cast<std::uint16_t>(i % 8), 2});
    // Declared after requests, so it is destroyed first: jthread then asks for a stop and joins,
    // even when an ASSERT leaves the test early.
    std::jthread sender([&](std::stop_token stop) {
        for (const auto& r : requests) {
            if (stop.stop_requested())
                return;
            EXPECT_EQ(port_->readHoldingRegisters(r.unit, r.start, r.quantity), 8u);
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::uint16_t holding[] = {0x1234, 200, 0xFFFF, 0x8000, 7, 0, 100, 0x00C8, 0xABCD, 1};
    // A read reply does not name its start address, so the order of sending is the only link
    // between reply and request.
    for (const auto& r : requests) {
        SCOPED_TRACE(testing::Message() << "start " << r.start);
        const ResponseCheck check = await(r);
        ASSERT_EQ(check.status, ResponseStatus::complete);
        EXPECT_EQ(buffer_.value(r, r.start, vtI4)->lVal, holding[r.start]);
        EXPECT_EQ(buffer_.value(r, r.start + 1, vtI4)->lVal, holding[r.start + 1]);
        buffer_.release(check);
    }
    EXPECT_TRUE(buffer_.empty());
}

// Closing the port, or destroying its object, gives its handle back; the port opens again.
TEST_F(SlaveTest, closeAndDestructionReleaseTheHandle)
{
    // Windows may give a closed handle's value to a later object, so this is asked right after the
    // close, before anything else is opened.
    const auto released = [](std::intptr_t h) {
        DWORD flags = 0;
        return !GetHandleInformation(handleOf(h), &flags) && GetLastError() == ERROR_INVALID_HANDLE;
    };
    port_->close();
    EXPECT_TRUE(released(handle_));
    // A second close must be harmless and leave the port closed with no name.
    port_->close();
    EXPECT_FALSE(port_->isOpen());
    EXPECT_EQ(port_->getPortName(), L"");
    EXPECT_EQ(port_->readHoldingRegisters(unit, 0, 1), 0u);

    // Kept outside the block so that the handle can be tested once the object is gone. The open
    // inside works only because port_ is closed: a COM port has one opener at a time.
    std::intptr_t scopedHandle = ModbusPort::invalidHandle;
    {
        ModbusPort scoped(protocolRtu);
        scopedHandle = scoped.open(portName());
        ASSERT_NE(scopedHandle, ModbusPort::invalidHandle);
    }
    EXPECT_TRUE(released(scopedHandle));

    handle_ = port_->open(portName());
    ASSERT_NE(handle_, ModbusPort::invalidHandle);
    configured_ = port_->configure(baudRate);
    ASSERT_TRUE(configured_);
    const ReadRequest request{unit, functionReadHoldingRegisters, 9, 1};
    const ResponseCheck check = ask(request);
    ASSERT_EQ(check.status, ResponseStatus::complete);
    EXPECT_EQ(buffer_.value(request, 9, vtI4)->lVal, 1);
}

// Windows keeps a port's line state across opens: whatever another program set must not
// survive configure. XON/XOFF would eat the unit's address (17 is XON), null stripping every 0x00.
TEST_F(SlaveTest, configureClearsTheLineStateAnotherProgramLeft)
{
    port_->close();
    // If an assertion below ends the test early, SetUp stops the following tests on this flag.
    configured_ = false;
    {
        // The device prefix is needed for COM10 and above. Serial ports must be opened with no
        // sharing and OPEN_EXISTING.
        const HANDLE raw = ::CreateFileW((L"\\\\.\\" + portName()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(raw, INVALID_HANDLE_VALUE);
        DCB dirty{};
        dirty.DCBlength = sizeof(dirty);
        // Starting from the current state keeps speed and framing valid, so SetCommState is given
        // changes to flow control and character handling only.
        ASSERT_TRUE(GetCommState(raw, &dirty));
        dirty.fOutX = TRUE;
        dirty.fInX = TRUE;
        dirty.XonChar = 0x11;
        dirty.XoffChar = 0x13;
        dirty.XonLim = 1;
        dirty.XoffLim = 1;
        dirty.fTXContinueOnXoff = FALSE;
        dirty.fNull = TRUE;
        dirty.fErrorChar = TRUE;
        dirty.ErrorChar = '?';
        dirty.fAbortOnError = TRUE;
        dirty.fOutxCtsFlow = TRUE;
        dirty.fOutxDsrFlow = TRUE;
        dirty.fDsrSensitivity = TRUE;
        dirty.fDtrControl = DTR_CONTROL_HANDSHAKE;
        dirty.fRtsControl = RTS_CONTROL_HANDSHAKE;
        ASSERT_TRUE(SetCommState(raw, &dirty));
        ::CloseHandle(raw);
    }

    handle_ = port_->open(portName());
    ASSERT_NE(handle_, ModbusPort::invalidHandle);
    configured_ = port_->configure(baudRate);
    ASSERT_TRUE(configured_);

    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(GetCommState(handleOf(handle_), &dcb));
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fParity);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    EXPECT_FALSE(dcb.fNull);
    EXPECT_FALSE(dcb.fErrorChar);
    EXPECT_FALSE(dcb.fAbortOnError);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_FALSE(dcb.fDsrSensitivity);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));

    // The reply starts with 0x11 and carries 0x00 bytes.
    expectTags({unit, functionReadHoldingRegisters, 4, 3},
               {{4, vtI4, longValue(7)}, {5, vtI4, longValue(0)}, {6, vtI4, longValue(100)}});
}

// A failed configure closes the handle but, unlike close, keeps the port name. Speed 0 provokes
// the failure.
TEST_F(SlaveTest, aPortThatCannotBeSetUpIsClosed)
{
    const std::intptr_t before = handle_;
    EXPECT_FALSE(port_->configure(0));
    configured_ = false;
    EXPECT_FALSE(port_->isOpen());
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(handleOf(before), &flags));
    EXPECT_EQ(port_->getPortName(), portName());
    EXPECT_EQ(port_->readHoldingRegisters(unit, 0, 1), 0u);

    // Restores the shared port for the tests that follow.
    handle_ = port_->open(portName());
    ASSERT_NE(handle_, ModbusPort::invalidHandle);
    configured_ = port_->configure(baudRate);
    ASSERT_TRUE(configured_);
}

// Function 6 is a register write in Modbus; sendRead must refuse it and report 0 bytes, as it does
// for the undefined code 0.
TEST_F(SlaveTest, codesThatAreNotReadsAreNotSent)
{
    EXPECT_EQ(port_->sendRead(0, unit, 0, 1), 0u);
    EXPECT_EQ(port_->sendRead(6, unit, 0, 1), 0u);
}

} // namespace
