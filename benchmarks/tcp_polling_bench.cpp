// Polls 1,000 tags over Modbus TCP on loopback against tools/modbus_slave.py --tcp (pymodbus):
// first 10 nodes of 100 tags at one server, then the same tags behind one gateway address as
// 10 unit ids. Prints per figure: requests per pass against the least those tags need, pass time
// (first request to last reply), CPU per 1,000 tags polled per second. It writes each scenario's
// requests into FX_BENCH_REQUESTS.NAME, for the plain pymodbus client that
// benchmarks/tcp_polling_bench.sh runs next to compare the pass time with the server's own
// response times. Run by tools/bench tcp_polling.

#include "ferrox/acquisition/polling.h"
#include "ferrox/acquisition/tcp_polling.h"
#include "ferrox/modbus/read_runs.h"
#include "ferrox/transport/modbus_port.h"
#include "fxl/opc/address_space/address_space.h"
#include "benchmarks/timing.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using Clock = std::chrono::steady_clock;

constexpr int nodeCount = 10;
constexpr int measuredPasses = 40;

struct Block {
    std::int32_t objectType;
    std::int32_t first;
    std::int32_t count;
};
// 100 tags a node: holding registers, input registers and coils, each block one run.
const Block blocks[] = {{3, 0, 50}, {4, 100, 30}, {1, 0, 20}};
const VARTYPE types[] = {VT_I4, VT_R4, VT_I1, VT_R8};

double cpuSeconds()
{
    return bench::processCpuSeconds();
}

struct Scenario {
    const char* name;
    const char* title;
    bool gateway; // 10 unit ids at the same addresses, else unit 1 with each node's own addresses
};

std::vector<modbus::PolledNode> nodesOf(const Scenario& s, AddressSpace& space,
                                        const std::shared_ptr<modbus::ModbusPort>& port)
{
    std::vector<modbus::PolledNode> nodes;
    for (int n = 0; n < nodeCount; ++n) {
        modbus::PolledNode node{port, s.gateway ? n + 1 : 1, {}};
        const std::wstring id = std::wstring(s.gateway ? L"G" : L"N") + std::to_wstring(n);
        space.addBranch(id);
        const std::int32_t offset = s.gateway ? 0 : n * 200;
        int k = 0;
        for (const Block& b : blocks)
            for (int i = 0; i < b.count; ++i, ++k) {
                const std::wstring tag = id + L".t" + std::to_wstring(k);
                space.addLeaf(tag)->changeDataType(types[k % 4]);
                node.children.push_back({tag, b.objectType, offset + b.first + i, {}});
            }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// The reads the tags need, one per run, as the polling groups them.
std::vector<modbus::ReadRequest> requestsOf(const std::vector<modbus::PolledNode>& nodes)
{
    std::vector<modbus::ReadRequest> requests;
    for (const modbus::PolledNode& node : nodes) {
        std::vector<modbus::RunChild> children;
        for (const auto& c : node.children)
            children.push_back({c.objectType, c.address});
        for (const modbus::ReadRun& run : modbus::groupRuns(children))
            requests.push_back({static_cast<std::uint8_t>(node.slave), run.function, run.start, run.quantity});
    }
    return requests;
}

// The fewest reads those tags can take: per node, each object type's span in reads of the most
// one read may ask for.
std::size_t leastRequests(const std::vector<modbus::PolledNode>& nodes)
{
    std::size_t least = 0;
    for (const modbus::PolledNode& node : nodes)
        for (const std::int32_t type : {1, 2, 3, 4}) {
            std::int32_t low = 0x10000, high = -1;
            for (const auto& c : node.children)
                if (c.objectType == type) {
                    low = std::min(low, c.address);
                    high = std::max(high, c.address);
                }
            if (high >= 0) {
                const std::int32_t most = modbus::maxQuantity(static_cast<std::uint8_t>(type));
                least += static_cast<std::size_t>((high - low + most) / most);
            }
        }
    return least;
}

int run(const Scenario& s, std::int32_t tcpPort, const std::string& requestFile, double idleShare)
{
    AddressSpace space;
    space.finalConstruct(L".");
    auto port = std::make_shared<modbus::ModbusPort>(modbus::protocolTcp);
    port->setIpAddress(L"127.0.0.1");
    port->setTcpPort(tcpPort);
    const std::vector<modbus::PolledNode> nodes = nodesOf(s, space, port);
    const std::vector<modbus::ReadRequest> requests = requestsOf(nodes);
    {
        std::ofstream out(requestFile, std::ios::trunc);
        for (const auto& r : requests)
            out << int(r.unit) << " " << int(r.function) << " " << r.start << " " << r.quantity << "\n";
    }

    modbus::TcpPolling polling;
    polling.update(nodes, space);
    // The first pass connects; measure from the one after it.
    const auto waitPasses = [&](std::uint64_t n) {
        const auto end = Clock::now() + 60s;
        while (polling.counters().passes < n && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return polling.counters().passes >= n;
    };
    if (!waitPasses(2)) {
        std::printf("%s: the server did not answer\n", s.title);
        return 1;
    }
    const modbus::TcpCounters c0 = polling.counters();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    // Each pass's own time, to take the median: a shared machine makes some passes slow.
    std::vector<double> passTimes;
    modbus::TcpCounters last = c0;
    const auto end = t0 + 120s;
    while (last.passes < c0.passes + measuredPasses && Clock::now() < end) {
        std::this_thread::sleep_for(10ms); // passes come 100 ms apart
        const modbus::TcpCounters now = polling.counters();
        if (now.passes == last.passes + 1)
            passTimes.push_back(std::chrono::duration<double, std::milli>(now.passTime - last.passTime).count());
        last = now;
    }
    if (last.passes < c0.passes + measuredPasses)
        return 1;
    const modbus::TcpCounters c1 = last;
    const double cpu1 = cpuSeconds();
    const auto t1 = Clock::now();
    polling.stop();

    const double passes = static_cast<double>(c1.passes - c0.passes);
    const double perPass = static_cast<double>(c1.requests - c0.requests) / passes;
    const double passMs = std::chrono::duration<double, std::milli>(c1.passTime - c0.passTime).count() / passes;
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const std::size_t tags = nodes.size() * 100;
    const double tagsPerSecond = static_cast<double>(tags) * passes / seconds;
    const double cpuShare = (cpu1 - cpu0) / seconds - idleShare;
    std::printf("%s: %zu nodes, %zu tags, one connection, %d passes measured (100 ms pause after each)\n", s.title,
                nodes.size(), tags, measuredPasses);
    std::printf("requests per pass: %.2f, least needed %zu, ratio %.2f\n", perPass, leastRequests(nodes),
                perPass / static_cast<double>(leastRequests(nodes)));
    std::printf("replies: good %llu, exceptions %llu, mismatches %llu, late %llu, lost connections %llu\n",
                static_cast<unsigned long long>(c1.good - c0.good),
                static_cast<unsigned long long>(c1.exceptions - c0.exceptions),
                static_cast<unsigned long long>(c1.mismatches - c0.mismatches),
                static_cast<unsigned long long>(c1.lateReplies - c0.lateReplies),
                static_cast<unsigned long long>(c1.lostConnections - c0.lostConnections));
    std::sort(passTimes.begin(), passTimes.end());
    const double medianMs = passTimes.empty() ? passMs : passTimes[passTimes.size() / 2];
    std::printf("pass time (first request to last reply): mean %.2f ms, median %.2f ms\n", passMs, medianMs);
    std::printf("tags polled per second: %.0f; CPU of the polling %.2f %% of one core, %.2f ms CPU per second "
                "per 1,000 tags/s\n",
                tagsPerSecond, cpuShare * 100, cpuShare * 1e3 / (tagsPerSecond / 1000));
    std::printf("RESULT %s passms=%.4f passes=%d\n", s.name, medianMs, measuredPasses);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main()
{
    const char* port = std::getenv("FX_TCP_SLAVE_PORT");
    const char* files = std::getenv("FX_BENCH_REQUESTS");
    if (!port || !files) {
        std::printf("run through tools/bench tcp_polling\n");
        return 2;
    }
    const double idle0 = cpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(1s);
    const double idleShare = (cpuSeconds() - idle0) / std::chrono::duration<double>(Clock::now() - idleStart).count();

    const Scenario scenarios[] = {
        {"nodes", "10 TCP nodes x 100 tags, unit 1, one server", false},
        {"gateway", "1,000 tags behind one gateway address, 10 unit ids", true},
    };
    for (const Scenario& s : scenarios)
        if (const int rc = run(s, std::atoi(port), std::string(files) + "." + s.name, idleShare))
            return rc;
    return 0;
}
