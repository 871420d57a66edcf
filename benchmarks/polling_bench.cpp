// Polls 100 tags a node (mixed object types with gaps, tools/modbus_slave.py answering at the
// pace of a 115,200 baud line) with the request and response threads: first 10 nodes, one per pty
// pair COM7 to COM16, then 3 nodes (units 1 to 3) sharing the one port of COM7, first all
// answering, then with the second one silent. Prints one line per figure: requests and bytes per pass against the least those tags need, pass time against
// the line time plus the designed pauses, CPU per 1,000 tags polled per second. Run by
// tools/bench polling (benchmarks/polling_bench.sh starts the slave).

#include "ferrox/config/server_tree.h"
#include "ferrox/modbus/line_timing.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/modbus/read_runs.h"
#include "ferrox/modbus/response.h"
#include "fxl/opc/address_space/address_space.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using Clock = std::chrono::steady_clock;

constexpr int nodes = 10;
constexpr int sharedNodes = 3;
constexpr std::uint32_t baud = 115200;
constexpr int measuredPasses = 5;

struct Block {
    std::int32_t objectType;
    std::int32_t first;
    std::int32_t count;
};

// 100 tags a node, in blocks as an operator adds them: each object type, with gaps between the
// blocks; the input registers in a mixed order.
const Block blocks[] = {
    {3, 0, 25}, {3, 40, 10}, {3, 300, 5}, // holding registers
    {4, 10, 10}, {4, 25, 10},             // input registers
    {1, 0, 15}, {1, 100, 15},             // coils
    {2, 0, 10},                           // discrete inputs
};
const VARTYPE types[] = {VT_I4, VT_R4, VT_I1, VT_R8};

std::vector<modbus::PolledChild> childrenOf(const std::wstring& node)
{
    std::vector<modbus::PolledChild> children;
    int n = 0;
    for (const Block& b : blocks) {
        for (int i = 0; i < b.count; ++i) {
            // Input registers from the middle outwards (15, 14, 16, 13, 17, ...): still one run.
            const int middle = b.count / 2;
            const int address = b.objectType == 4 ? b.first + middle + (i % 2 ? -(i + 1) / 2 : i / 2) : b.first + i;
            children.push_back({node + L".t" + std::to_wstring(n++), b.objectType, address, {}});
        }
    }
    return children;
}

// The least a pass needs: one read per range of neighbouring addresses of one object type, and
// the bytes of those requests and their replies.
struct Minimum {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
};

Minimum minimumFor(const std::vector<modbus::PolledChild>& children)
{
    std::map<std::int32_t, std::set<std::int32_t>> byType;
    for (const auto& c : children)
        byType[c.objectType].insert(c.address);
    Minimum m;
    for (const auto& [type, addresses] : byType) {
        const auto limit = modbus::maxQuantity(static_cast<std::uint8_t>(type));
        std::vector<std::int32_t> a(addresses.begin(), addresses.end());
        for (std::size_t i = 0; i < a.size();) {
            std::size_t j = i + 1;
            while (j < a.size() && a[j] == a[j - 1] + 1 && a[j] - a[i] < limit)
                ++j;
            const modbus::ReadRequest r{1, static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(a[i]),
                                        static_cast<std::uint16_t>(a[j - 1] - a[i] + 1)};
            ++m.requests;
            m.bytes += 8 + 5 + modbus::expectedByteCount(r);
            i = j;
        }
    }
    return m;
}

double cpuSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

// Polls `polled` for a while and prints its figures; returns the time of one pass in seconds.
double measure(const char* title, const std::vector<modbus::PolledNode>& polled, AddressSpace& space, double idleShare)
{
    Minimum minimum;
    std::size_t tagCount = 0;
    std::set<const modbus::ModbusPort*> lines;
    for (const auto& node : polled) {
        const Minimum m = minimumFor(node.children);
        minimum.requests += m.requests;
        minimum.bytes += m.bytes;
        tagCount += node.children.size();
        lines.insert(node.port.lock().get());
    }

    modbus::Polling polling;
    std::jthread response([&](std::stop_token stop) { polling.runResponses(stop, space); });
    std::jthread request([&](std::stop_token stop) { polling.runRequests(stop, [&] { return polled; }, space); });

    const auto passes = [&] { return polling.counters().passes; };
    const auto waitForPass = [&](std::uint64_t n) {
        while (passes() < n)
            std::this_thread::sleep_for(1ms);
    };
    waitForPass(1); // the first pass opens the schedules
    const modbus::PollingCounters before = polling.counters();
    const auto t0 = Clock::now();
    const double cpu0 = cpuSeconds();
    waitForPass(before.passes + measuredPasses);
    const auto t1 = Clock::now();
    const double cpu1 = cpuSeconds();
    const modbus::PollingCounters after = polling.counters();
    request.request_stop();
    response.request_stop();
    request.join();
    response.join();

    const double n = measuredPasses;
    const double requests = static_cast<double>(after.requests - before.requests) / n;
    // The last replies of the measured passes may come after their end: count whole transactions.
    const double bytes = static_cast<double>(after.requestBytes - before.requestBytes) / n +
                         static_cast<double>(after.replyBytes - before.replyBytes) / n;
    const double passSeconds = std::chrono::duration<double>(t1 - t0).count() / n;
    const double wireSeconds =
        std::chrono::duration<double>(modbus::wireTime(baud, static_cast<std::size_t>(minimum.bytes))).count();
    const double pauses = requests * 0.020 + 0.100;
    const double overlapped = [&] {
        // The 20 ms after each request overlaps its reply: the least a pass can take.
        double s = 0.100;
        for (const auto& node : polled) {
            std::vector<modbus::RunChild> rc;
            for (const auto& c : node.children)
                rc.push_back({c.objectType, c.address});
            for (const auto& run : modbus::groupRuns(rc)) {
                const modbus::ReadRequest r{1, run.function, run.start, run.quantity};
                s += std::max(0.020, std::chrono::duration<double>(
                                         modbus::wireTime(baud, 8 + 5 + modbus::expectedByteCount(r)))
                                         .count());
            }
        }
        return s;
    }();
    const double tagsPerSecond = static_cast<double>(tagCount) / passSeconds;
    const double cpuShare = (cpu1 - cpu0) / std::chrono::duration<double>(t1 - t0).count() - idleShare;

    std::printf("%s: nodes %zu on %zu line(s), tags %zu, line %u baud, %d passes measured\n", title, polled.size(),
                lines.size(), tagCount, baud, measuredPasses);
    std::printf("requests per pass: %.1f, least needed %llu, ratio %.2f\n", requests,
                static_cast<unsigned long long>(minimum.requests), requests / static_cast<double>(minimum.requests));
    std::printf("bytes on the line per pass: %.1f, least needed %llu, ratio %.2f\n", bytes,
                static_cast<unsigned long long>(minimum.bytes), bytes / static_cast<double>(minimum.bytes));
    std::printf("pass time: %.1f ms; line time %.1f ms + pauses %.1f ms = %.1f ms, ratio %.3f\n", passSeconds * 1e3,
                wireSeconds * 1e3, pauses * 1e3, (wireSeconds + pauses) * 1e3, passSeconds / (wireSeconds + pauses));
    std::printf("pass time against the least with each 20 ms pause overlapping its reply (%.1f ms): ratio %.3f\n",
                overlapped * 1e3, passSeconds / overlapped);
    std::printf("replies: good %llu, exceptions %llu, bad frames %llu, time-outs %llu\n",
                static_cast<unsigned long long>(after.good - before.good),
                static_cast<unsigned long long>(after.exceptions - before.exceptions),
                static_cast<unsigned long long>(after.badFrames - before.badFrames),
                static_cast<unsigned long long>(after.timeouts - before.timeouts));
    std::printf("tags polled per second: %.0f; CPU of the polling %.2f %% of one core (the idle process %.2f %%), "
                "%.1f ms CPU per second per 1,000 tags/s\n",
                tagsPerSecond, cpuShare * 100, idleShare * 100, cpuShare * 1e3 / (tagsPerSecond / 1000));
    return passSeconds;
}

// What a silent device adds to a pass: each of its runs waits for its time-out instead of its
// reply and the pause after the request.
double silentCost(const modbus::PolledNode& node)
{
    std::vector<modbus::RunChild> rc;
    for (const auto& c : node.children)
        rc.push_back({c.objectType, c.address});
    double s = 0;
    for (const auto& run : modbus::groupRuns(rc)) {
        const modbus::ReadRequest r{1, run.function, run.start, run.quantity};
        const std::size_t reply = std::max<std::size_t>(5, 5 + modbus::expectedByteCount(r));
        const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        s += seconds(modbus::responseTimeout(baud, 8, reply)) -
             std::max(0.020, seconds(modbus::wireTime(baud, 8 + reply)));
    }
    return s;
}

// A node of 100 tags with leaves of mixed types.
modbus::PolledNode makeNode(AddressSpace& space, const std::wstring& name, std::shared_ptr<modbus::ModbusPort> port,
                            std::int32_t unit)
{
    space.addBranch(name);
    modbus::PolledNode node{std::move(port), unit, childrenOf(name)};
    int n = 0;
    for (const auto& c : node.children)
        space.addLeaf(c.itemId)->changeDataType(types[n++ % 4]);
    return node;
}

} // namespace

int main()
{
    AddressSpace& space = AddressSpace::getInstance();
    space.finalConstruct(L".");

    std::vector<modbus::PolledNode> polled;
    std::vector<std::shared_ptr<modbus::ModbusPort>> ports;
    for (int i = 0; i < nodes; ++i) {
        auto port = config::openSerialPort(L"COM" + std::to_wstring(7 + i), baud);
        if (!port) {
            std::printf("cannot open COM%d\n", 7 + i);
            return 1;
        }
        ports.push_back(port);
        polled.push_back(makeNode(space, L"N" + std::to_wstring(i), port, i + 1));
    }
    // Three devices on one line: the nodes share COM7's port object, as nodes on one port do.
    std::vector<modbus::PolledNode> shared;
    for (int i = 0; i < sharedNodes; ++i)
        shared.push_back(makeNode(space, L"S" + std::to_wstring(i), ports[0], i + 1));

    // What the process costs with the ports open and no thread polling.
    const double idle0 = cpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(1s);
    const double idleShare = (cpuSeconds() - idle0) / std::chrono::duration<double>(Clock::now() - idleStart).count();

    measure("one device per line", polled, space, idleShare);
    const double healthy = measure("devices sharing one line", shared, space, idleShare);

    // The line's second device falls silent (the slave's control file, see tools/modbus_slave.py).
    if (const char* control = std::getenv("FX_SLAVE_CONTROL")) {
        std::ofstream(control, std::ios::trunc) << "silent 2\n";
        std::this_thread::sleep_for(200ms);
        const double silent = measure("the same line, its second device silent", shared, space, idleShare);
        std::ofstream(control, std::ios::trunc) << "answer\n";
        const double cost = silentCost(shared[1]);
        std::printf("pass time with one device silent: %.1f ms; the line's pass %.1f ms + that device's time-outs "
                    "%.1f ms = %.1f ms, ratio %.3f\n",
                    silent * 1e3, healthy * 1e3, cost * 1e3, (healthy + cost) * 1e3, silent / (healthy + cost));
    }
    return 0;
}
