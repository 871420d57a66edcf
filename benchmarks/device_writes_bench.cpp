// The time from IOPCSyncIO::Write to its return for one holding register that writes to its
// device (function 6), on COM7 at 115,200 baud against tools/modbus_slave.py, while the request
// and response threads poll the line (a run of holding registers, one of coils), against the
// same write sent and its echo received on the idle port by a loop of this program (the wire time
// of the request and its echo plus the device's turnaround). Prints the median, 90th percentile
// and maximum of both and their ratio. Run by tools/bench device_writes.

#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/server_tree.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/modbus/line_timing.h"
#include "ferrox/modbus/write_request.h"
#include "ferrox/transport/modbus_port.h"
#include "fxl/com_ptr.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/server/ferrox.h"
#include "fxl/opc/server/ferrox_factory.h"
#include "fxl/os/win32/com/variant.h"
#include "benchmarks/timing.h"
#include "idl/opcda.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using Clock = std::chrono::steady_clock;

// Times the same register write along two paths. rawRoundTrips first has the port to itself and
// sets the baseline; then the port is closed, a server tree opens the line for polling, and an OPC
// client in this process writes the register through a group. Both series hold 400 times in
// microseconds and go through figuresOf, so their ratio shows what the server and the shared line
// add. Setup errors throw, while failed OPC writes are counted and decide the exit code.
constexpr std::uint32_t baud = 115200;
constexpr int writes = 400;

// An unset or empty FX_MODBUS_PORT falls back to COM7. The text is widened character by character,
// which suits plain ASCII port names.
std::wstring portName()
{
    const char* value = std::getenv("FX_MODBUS_PORT");
    const std::string text = value && *value ? value : "COM7";
    return std::wstring(text.begin(), text.end());
}

struct Figures {
    double median = 0, p90 = 0, max = 0;
};

// Sorts its own copy, which must not be empty. The rank is cut to a whole number: of 400 values
// the median is entry 199 (0.5 * 399 = 199.5) and the 90th percentile entry 359 (359.1).
Figures figuresOf(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    return {at(0.5), at(0.9), micros.back()};
}

// One function 6 write and its echo on the idle port, waited for in a tight loop.
std::vector<double> rawRoundTrips(modbus::ModbusPort& port)
{
    std::vector<double> times;
    std::vector<std::uint8_t> buffer(modbus::ModbusPort::receiveSize);
    for (int i = 0; i < writes; ++i) {
        // Register values travel high byte first: write 300 sends 0x01, 0x2C. The value changes
        // with each pass, so an echo left from the write before would not match.
        const std::uint8_t value[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)};
        const modbus::WriteRequest request = modbus::registerWrite(17, 5, value);
        const auto start = Clock::now();
        if (port.sendPdu(17, modbus::writePdu(request)) == 0)
            throw std::runtime_error("the raw write did not go out");
        // The echo may arrive in pieces, so each receive appends behind the bytes already held. 0
        // bytes means to try again, a negative count is an error, and one second ends the wait.
        std::size_t got = 0;
        while (got < modbus::writeReplyLength && Clock::now() - start < 1s) {
            const std::ptrdiff_t n = port.receive(std::span(buffer).subspan(got));
            if (n < 0)
                throw std::runtime_error("the raw echo could not be read");
            got += static_cast<std::size_t>(n);
        }
        // Also catches the timeout: the loop then leaves with too few bytes for a complete reply.
        if (modbus::checkWriteReply(request, std::span(buffer).first(got)).status != modbus::ResponseStatus::complete)
            throw std::runtime_error("no echo of the raw write");
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Outside the timed span; leaves the line quiet before the next request.
        std::this_thread::sleep_for(5ms);
    }
    return times;
}

int run()
{
    AddressSpace& space = AddressSpace::getInstance();
    // The tree and the server object below must work on the same address space, so the
    // process-wide instance is used.
    space.finalConstruct(L".");

    std::vector<double> raw;
    {
        auto port = config::openSerialPort(portName(), static_cast<std::int32_t>(baud));
        if (!port)
            throw std::runtime_error("cannot open the slave's port");
        raw = rawRoundTrips(*port);
        // Frees the port for the tree, since Windows lets a serial port be opened by one handle at
        // a time.
        port->close();
    }

    auto polling = std::make_shared<modbus::Polling>();
    config::CServerTree tree(std::make_unique<fxl::opc::ServerKind>(), space, config::acquisitionThreads(polling));
    // The same slave, 17, as in the raw writes, so both series meet the same device turnaround.
    if (tree.addRtuNode(L"", L"Dev", portName(), baud, 17, false) != 0)
        throw std::runtime_error("the node was refused");
    fxl::os::win32::com::Variant zero;
    zero = std::int32_t{0};
    config::TagFormat toDevice;
    // Set for Dev.sp alone; the other tags are added without this format and just give the polling
    // something to read.
    toDevice.toDevice = true;
    // Register 5, the one the raw writes address.
    tree.addTag(L"Dev", L"Dev.sp", VT_I4, zero, 0, 3, 5, 0, toDevice);
    for (int a = 0; a < 10; ++a) {
        // Dev.sp already stands for register 5, so the run 0 to 9 holds each address once.
        if (a != 5)
            tree.addTag(L"Dev", L"Dev.h" + std::to_wstring(a), VT_I4, zero, 0, 3, a, 0);
        tree.addTag(L"Dev", L"Dev.c" + std::to_wstring(a), VT_I4, zero, 0, 1, a, 0);
    }
    tree.startResponseThread();
    tree.startRequestThread();

    fxl::opc::FerroxFactory factory;
    fxl::ComPtr<IOPCServer> server;
    if (FAILED(factory.CreateInstance(nullptr, IID_IOPCServer, server.putVoid())))
        throw std::runtime_error("no server object");
    OPCHANDLE groupHandle = 0;
    DWORD revised = 0;
    fxl::ComPtr<IOPCSyncIO> sync;
    // Asks for IOPCSyncIO directly; the item management interface is then queried from the same
    // group.
    if (FAILED(server->AddGroup(L"writes", TRUE, 1000, 1, nullptr, nullptr, 0, &groupHandle, &revised,
                                IID_IOPCSyncIO, reinterpret_cast<IUnknown**>(sync.put()))))
        throw std::runtime_error("no group");
    auto items = fxl::ComPtr<IOPCItemMgt>::queryFrom(sync.raw());
    OPCITEMDEF def{};
    def.szAccessPath = const_cast<LPWSTR>(L"");
    def.szItemID = const_cast<LPWSTR>(L"Dev.sp");
    def.bActive = TRUE;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // errors is set when the call succeeds, so it is looked at second. An item can be refused
    // although the call itself succeeds.
    if (FAILED(items->AddItems(1, &def, &results, &errors)) || FAILED(errors[0]))
        throw std::runtime_error("no item");
    // The server handle is copied out before the result array is freed; the writes below name the
    // item by it.
    OPCHANDLE item = results[0].hServer;
    ::CoTaskMemFree(results);
    ::CoTaskMemFree(errors);

    // Let the polling run a while, then write between its reads at no fixed phase.
    std::this_thread::sleep_for(1s);
    // Read after the pause, so the difference taken later leaves out the start of polling.
    const auto before = polling->counters();
    std::vector<double> ferrox;
    int failures = 0;
    for (int i = 0; i < writes; ++i) {
        fxl::os::win32::com::Variant v;
        // Each write carries a new value, 1000 to 1399.
        v = static_cast<std::int32_t>(1000 + i);
        HRESULT* itemErrors = nullptr;
        const auto start = Clock::now();
        const HRESULT hr = sync->Write(1, &item, &v, &itemErrors);
        const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // Compared with S_OK rather than tested with FAILED, because Write reports a refused item
        // with S_FALSE, which counts as success there.
        if (hr != S_OK)
            ++failures;
        ::CoTaskMemFree(itemErrors);
        ferrox.push_back(took);
        // Pauses of 3,000 to 19,999 us in a scattered but repeatable order: 3000, 10919, 18838,
        // 9757 and so on. A constant pause could fall into step with the polling and meet the same
        // phase each time.
        std::this_thread::sleep_for(std::chrono::microseconds(3000 + (i * 7919) % 17000));
    }
    // Read before the threads stop, so both snapshots enclose just the span of the writes.
    const auto after = polling->counters();
    // The group and the client's pointers go first, while the tree still runs; the threads are
    // stopped last.
    server->RemoveGroup(groupHandle, TRUE);
    items.reset();
    sync.reset();
    server.reset();
    tree.stopThreads();

    const Figures r = figuresOf(raw);
    const Figures f = figuresOf(ferrox);
    // The echo of function 6 is as long as the request, hence twice the reply length. This is time
    // on the line alone, without the device's turnaround.
    const double wire = std::chrono::duration<double, std::micro>(
                            modbus::wireTime(baud, 2 * modbus::writeReplyLength)).count();
    std::printf("device_writes: one holding register (function 6) at 115,200 baud, %d writes each\n", writes);
    std::printf("  wire time of the request and its echo:     %8.0f us\n", wire);
    std::printf("  raw write and echo, idle port (median/p90/max): %8.0f %8.0f %8.0f us\n", r.median, r.p90, r.max);
    std::printf("  IOPCSyncIO::Write while polled (median/p90/max): %8.0f %8.0f %8.0f us\n", f.median, f.p90, f.max);
    std::printf("  ratio of the medians: %.2f (at most 1.2)   of the 90th percentiles: %.2f\n", f.median / r.median,
                f.p90 / r.p90);
    // The benchmark's own 400 writes are taken off the request count, which leaves the polling's
    // share.
    std::printf("  failed writes: %d; reads meanwhile: %llu requests, %llu good\n", failures,
                static_cast<unsigned long long>(after.requests - before.requests - writes),
                static_cast<unsigned long long>(after.good - before.good));
    return failures == 0 ? 0 : 1;
}

} // namespace

int main()
{
    return bench::inApartment(run, [] {});
}
