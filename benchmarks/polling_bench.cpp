// Polls 100 tags a node (mixed object types with gaps, tools/modbus_slave.py answering at the
// pace of a 115,200 baud line) with the request and response threads: first 10 nodes, one per pty
// pair COM7 to COM16, then 10 nodes of values over several registers (mixed encodings), then 3
// nodes (units 1 to 3) sharing the one port of COM7, first all answering, then with the second
// one silent. Prints one line per figure: requests and bytes per pass against the least those
// tags need, pass time against the least a pass can take, CPU per 1,000 tags
// polled per second; the cost of decoding a tag by encoding against the one-register decode, and
// of storing a value into its resolved leaf against looking the leaf up by name.
// Run by tools/bench polling (benchmarks/polling_bench.sh starts the slave and, after the run,
// the libmodbus peer on the requests each scenario wrote).

#include "ferrox/config/server_tree.h"
#include "ferrox/modbus/line_timing.h"
#include "ferrox/transport/modbus_port.h"
#include "ferrox/acquisition/polling.h"
#include "ferrox/acquisition/tag_value.h"
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/read_runs.h"
#include "ferrox/modbus/response.h"
#include "ferrox/modbus/transaction.h"
#include "fxl/opc/address_space/address_space.h"
#include "benchmarks/timing.h"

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

modbus::ValueFormat encodedAs(modbus::Encoding e, std::uint16_t length = 0, std::uint8_t bit = 0)
{
    modbus::ValueFormat f;
    f.encoding = e;
    f.length = length;
    f.bit = bit;
    if (e == modbus::Encoding::int32)
        f.order = modbus::WordOrder::lowFirst;
    return f;
}

struct EncodedBlock {
    std::int32_t objectType;
    std::int32_t first;
    std::int32_t count;
    modbus::ValueFormat format;
};

// 100 tags a node of values over one to eight registers: holding registers 0 to 133 in a row
// (more than one read may ask for), input registers in two ranges, and coils.
std::vector<EncodedBlock> encodedBlocks()
{
    using modbus::Encoding;
    std::vector<EncodedBlock> table = {
        {3, 0, 20, encodedAs(Encoding::float32)},
        {3, 40, 10, encodedAs(Encoding::int16)},
        {3, 50, 10, encodedAs(Encoding::int64)},
    };
    for (std::uint8_t bit = 0; bit < 16; ++bit) // the bits of registers 90 to 93, four each
        table.push_back({3, 90 + bit / 4, 1, encodedAs(Encoding::bit, 0, bit)});
    table.insert(table.end(), {
                                    {3, 94, 5, encodedAs(Encoding::text, 8)},
                                    {4, 0, 15, encodedAs(Encoding::int32)},
                                    {4, 100, 10, encodedAs(Encoding::float64)},
                                    {1, 0, 14, {}},
                                });
    return table;
}

std::vector<modbus::PolledChild> encodedChildrenOf(const std::wstring& node)
{
    std::vector<modbus::PolledChild> children;
    int n = 0;
    for (const EncodedBlock& b : encodedBlocks())
        for (int i = 0; i < b.count; ++i)
            children.push_back({node + L".e" + std::to_wstring(n++), b.objectType,
                                b.first + i * modbus::registerCount(b.format), b.format});
    return children;
}

std::vector<modbus::RunChild> runChildrenOf(const modbus::PolledNode& node)
{
    std::vector<modbus::RunChild> rc;
    for (const auto& c : node.children)
        rc.push_back(modbus::runChildOf(c));
    return rc;
}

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

// The least a pass needs: one read per range of neighbouring objects of one object type, as
// few as the read limit allows without splitting a value, and the bytes of those requests and
// their replies.
struct Minimum {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;
};

Minimum minimumFor(const std::vector<modbus::PolledChild>& children)
{
    // Each value's first and last object, by object type.
    std::map<std::int32_t, std::set<std::pair<std::int32_t, std::int32_t>>> byType;
    for (const auto& c : children)
        byType[c.objectType].insert({c.address, c.address + modbus::runChildOf(c).width - 1});
    Minimum m;
    for (const auto& [type, values] : byType) {
        const auto limit = modbus::maxQuantity(static_cast<std::uint8_t>(type));
        std::int32_t low = 0;
        std::int32_t high = -2;
        const auto send = [&] {
            const modbus::ReadRequest r{1, static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(low),
                                        static_cast<std::uint16_t>(high - low + 1)};
            ++m.requests;
            m.bytes += 8 + modbus::rtuReplyLength(r);
        };
        bool open = false;
        for (const auto& [first, last] : values) {
            if (open && first <= high + 1 && std::max(high, last) - low + 1 <= limit) {
                high = std::max(high, last);
                continue;
            }
            if (open)
                send();
            open = true;
            low = first;
            high = last;
        }
        if (open)
            send();
    }
    return m;
}

double cpuSeconds()
{
    return bench::processCpuSeconds();
}

// The benchmark's ports, COM7 upwards: a request's line for the native peer (polling_peer.c).
std::vector<std::shared_ptr<modbus::ModbusPort>> ports;

// The view the request thread is given for every pass, each tag's leaf resolved, as the server's
// is while its configuration stays as it is.
modbus::PolledView resolvedView(std::vector<modbus::PolledNode> polled, const AddressSpace& space)
{
    modbus::resolveLeaves(polled, space);
    return std::make_shared<const std::vector<modbus::PolledNode>>(std::move(polled));
}

// Writes each pass's requests, in the order the request thread sends them, one a line
// ("line unit function start quantity timeout quiet", the last two in microseconds: the response
// time-out and the quiet the line must keep after one), into FX_BENCH_REQUESTS.KEY for the peer.
void writeRequests(const char* key, const std::vector<modbus::PolledNode>& polled)
{
    const char* base = std::getenv("FX_BENCH_REQUESTS");
    if (!base)
        return;
    std::ofstream out(std::string(base) + "." + key, std::ios::trunc);
    for (const auto& node : polled) {
        const auto port = node.port.lock();
        const auto line = std::find(ports.begin(), ports.end(), port) - ports.begin();
        for (const auto& run : modbus::groupRuns(runChildrenOf(node))) {
            const modbus::ReadRequest r{1, run.function, run.start, run.quantity};
            const std::size_t reply = modbus::rtuReplyLength(r);
            out << line << ' ' << (node.slave & 0xFF) << ' ' << int{run.function} << ' ' << run.start << ' '
                << run.quantity << ' ' << modbus::responseTimeout(baud, 8, reply).count() << ' '
                << std::chrono::microseconds(modbus::deviceTurnaround).count() << '\n';
        }
    }
}

// Polls `polled` for a while and prints its figures; returns the time of one pass in seconds.
// `key` names the scenario for the peer's comparison (benchmarks/polling_bench.sh); none for one
// that the peer does not repeat.
double measure(const char* title, const char* key, const std::vector<modbus::PolledNode>& polled, AddressSpace& space,
               double idleShare, double silentSeconds = 0)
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
    const modbus::PolledView view = resolvedView(polled, space);
    std::jthread response([&](std::stop_token stop) { polling.runResponses(stop, space); });
    std::jthread request([&](std::stop_token stop) { polling.runRequests(stop, [&] { return view; }, space); });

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
    // The least a pass can take: the pause after the pass, and for each transaction its time on
    // the line or the 20 ms pause that starts when its request is written, whichever is longer
    // (the reply arrives inside that pause); and what the time-outs of a silent device add.
    const double least = [&] {
        double s = 0.100 + silentSeconds;
        for (const auto& node : polled) {
            for (const auto& run : modbus::groupRuns(runChildrenOf(node))) {
                const modbus::ReadRequest r{1, run.function, run.start, run.quantity};
                s += std::max(0.020, std::chrono::duration<double>(
                                         modbus::wireTime(baud, 8 + modbus::rtuReplyLength(r)))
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
    std::printf("pass time: %.1f ms against the least a pass can take, 100 ms + each transaction or its 20 ms "
                "pause, whichever is longer%s (%.1f ms): ratio %.3f\n",
                passSeconds * 1e3, silentSeconds > 0 ? ", + the silent device's time-outs" : "", least * 1e3,
                passSeconds / least);
    std::printf("line time of the least requests and replies: %.1f ms\n", wireSeconds * 1e3);
    std::printf("replies: good %llu, exceptions %llu, bad frames %llu, time-outs %llu\n",
                static_cast<unsigned long long>(after.good - before.good),
                static_cast<unsigned long long>(after.exceptions - before.exceptions),
                static_cast<unsigned long long>(after.badFrames - before.badFrames),
                static_cast<unsigned long long>(after.timeouts - before.timeouts));
    std::printf("tags polled per second: %.0f; CPU of the polling %.2f %% of one core (the idle process %.2f %%), "
                "%.1f ms CPU per second per 1,000 tags/s\n",
                tagsPerSecond, cpuShare * 100, idleShare * 100, cpuShare * 1e3 / (tagsPerSecond / 1000));
    if (key) {
        writeRequests(key, polled);
        std::printf("RESULT %s passms=%.3f leastms=%.3f\n", key, passSeconds * 1e3, least * 1e3);
    }
    return passSeconds;
}

// The mean time of the passes that end within `duration`.
double meanPass(const std::vector<modbus::PolledNode>& polled, AddressSpace& space, Clock::duration duration)
{
    modbus::Polling polling;
    const modbus::PolledView view = resolvedView(polled, space);
    std::jthread response([&](std::stop_token stop) { polling.runResponses(stop, space); });
    std::jthread request([&](std::stop_token stop) { polling.runRequests(stop, [&] { return view; }, space); });
    const auto passes = [&] { return polling.counters().passes; };
    while (passes() < 1)
        std::this_thread::sleep_for(1ms);
    const std::uint64_t first = passes();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(duration);
    std::uint64_t last = passes();
    while (passes() == last)
        std::this_thread::sleep_for(1ms);
    last = passes();
    const auto t1 = Clock::now();
    request.request_stop();
    response.request_stop();
    return std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(last - first);
}

// What a silent device adds to a pass: each of its runs waits for its time-out instead of its
// reply and the pause after the request, and then for the line to be quiet for the device
// turnaround, in case a late reply comes.
double silentCost(const modbus::PolledNode& node)
{
    double s = 0;
    for (const auto& run : modbus::groupRuns(runChildrenOf(node))) {
        const modbus::ReadRequest r{1, run.function, run.start, run.quantity};
        const std::size_t reply = modbus::rtuReplyLength(r);
        const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        s += seconds(modbus::responseTimeout(baud, 8, reply)) + seconds(modbus::deviceTurnaround) -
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

// A node of 100 tags of mixed encodings, each leaf of its encoding's type.
modbus::PolledNode makeEncodedNode(AddressSpace& space, const std::wstring& name,
                                   std::shared_ptr<modbus::ModbusPort> port, std::int32_t unit)
{
    space.addBranch(name);
    modbus::PolledNode node{std::move(port), unit, encodedChildrenOf(name)};
    for (const auto& c : node.children) {
        const std::uint16_t natural = modbus::naturalType(c.format);
        space.addLeaf(c.itemId)->changeDataType(natural != modbus::vtEmpty ? natural : std::uint16_t{VT_I4});
    }
    return node;
}

// A read of 125 holding registers and a good reply to it.
const modbus::ReadRequest fullRead{1, 3, 0, 125};
std::vector<std::uint8_t> fullReadReply()
{
    std::vector<std::uint8_t> frame{1, 3, 250};
    for (int i = 0; i < 250; ++i)
        frame.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    const std::uint16_t crc = modbus::crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// The time of one tag's decode from a good reply of 125 holding registers, in nanoseconds, for
// the tags of one table: each round decodes all of them.
double decodeNanos(const std::vector<modbus::RunTag>& tags, const std::vector<std::uint16_t>& dataTypes)
{
    const std::vector<std::uint8_t> frame = fullReadReply();
    const auto reply = modbus::GoodResponse::check(fullRead, frame);
    if (!reply)
        return 0;
    constexpr int repeats = 200;
    std::size_t stored = 0;
    const double micros = bench::medianMicros(21, [&] {
        for (int r = 0; r < repeats; ++r)
            for (std::size_t i = 0; i < tags.size(); ++i)
                stored += modbus::tagUpdate(modbus::Outcome::good, &*reply, tags[i], dataTypes[i]).kind ==
                          modbus::TagUpdate::Kind::value;
    });
    if (stored == 0)
        std::printf("no tag was decoded\n");
    return micros * 1000 / (repeats * static_cast<double>(tags.size()));
}

// Decoding by encoding against today's one-register decode (a Long of one register).
void measureDecoding()
{
    using modbus::Encoding;
    const auto table = [](const modbus::ValueFormat& f, std::uint16_t type, int count) {
        std::pair<std::vector<modbus::RunTag>, std::vector<std::uint16_t>> t;
        const int width = modbus::registerCount(f);
        for (int i = 0; i < count && (i + 1) * width <= 125; ++i) {
            t.first.push_back({L"t", static_cast<std::uint16_t>(i * width), f});
            t.second.push_back(type);
        }
        return t;
    };
    const auto [plainTags, plainTypes] = table({}, VT_I4, 125);
    const double plain = decodeNanos(plainTags, plainTypes);
    std::printf("decoding a one-register tag (Long, no encoding): %.1f ns\n", plain);
    modbus::ValueFormat scaledInt16 = encodedAs(Encoding::int16);
    scaledInt16.scaling = modbus::Scaling{0, 65535, 0, 100, true};
    const struct {
        const char* name;
        modbus::ValueFormat format;
        std::uint16_t type;
    } rows[] = {
        {"int16 as Short", encodedAs(Encoding::int16), VT_I2},
        {"int32 low word first as Long", encodedAs(Encoding::int32), VT_I4},
        {"float32 as Float", encodedAs(Encoding::float32), VT_R4},
        {"int64 as LLong", encodedAs(Encoding::int64), VT_I8},
        {"float64 as Double", encodedAs(Encoding::float64), VT_R8},
        {"bit 3 as Boolean", encodedAs(Encoding::bit, 0, 3), VT_BOOL},
        {"int16 scaled and clamped as Double", scaledInt16, VT_R8},
        {"text of 8 registers as String", encodedAs(Encoding::text, 8), VT_BSTR},
    };
    std::vector<modbus::RunTag> mixedTags;
    std::vector<std::uint16_t> mixedTypes;
    std::size_t numbers = 0; // the mixed tags before the text's
    for (const auto& row : rows) {
        const auto [rowTags, rowTypes] = table(row.format, row.type, 60);
        const double ns = decodeNanos(rowTags, rowTypes);
        std::printf("decoding %s: %.1f ns, ratio %.2f\n", row.name, ns, ns / plain);
        if (row.format.encoding != Encoding::text)
            numbers += std::min<std::size_t>(8, rowTags.size());
        for (std::size_t i = 0; i < 8 && i < rowTags.size(); ++i) {
            mixedTags.push_back(rowTags[i]);
            mixedTypes.push_back(rowTypes[i]);
        }
    }
    const double mixed = decodeNanos(mixedTags, mixedTypes);
    std::printf("decoding a table of these encodings, per tag: %.1f ns, ratio %.2f\n", mixed, mixed / plain);
    mixedTags.resize(numbers);
    mixedTypes.resize(numbers);
    const double mixedNumbers = decodeNanos(mixedTags, mixedTypes);
    std::printf("decoding the same table without its texts, per tag: %.1f ns, ratio %.2f\n", mixedNumbers,
                mixedNumbers / plain);
}

// What storing a good reply costs per tag, for 100 tags of mixed types among the benchmark's
// leaves: into the leaves resolved once, against looking the leaf up by its name in the store
// (a leaf not resolved), and against the former store by name (the leaf's data type, then its
// value or quality, each looked up).
void measureStoring(AddressSpace& space, const modbus::PolledNode& node)
{
    const std::vector<std::uint8_t> frame = fullReadReply();
    const auto reply = modbus::GoodResponse::check(fullRead, frame);
    if (!reply)
        return;
    std::vector<modbus::RunTag> byName;
    std::vector<modbus::RunTag> resolved;
    for (std::size_t i = 0; i < node.children.size() && i < 125; ++i) {
        byName.push_back({node.children[i].itemId, static_cast<std::uint16_t>(i), {}});
        resolved.push_back(byName.back());
        resolved.back().leaf = modbus::resolveLeaf(space, byName.back().itemId);
    }
    constexpr int repeats = 200;
    const auto perTag = [&](auto store) {
        const double micros = bench::medianMicros(21, [&] {
            for (int r = 0; r < repeats; ++r)
                store();
        });
        return micros * 1000 / (repeats * static_cast<double>(byName.size()));
    };
    const double held = perTag([&] { modbus::storeOutcome(space, resolved, modbus::Outcome::good, &*reply); });
    const double looked = perTag([&] { modbus::storeOutcome(space, byName, modbus::Outcome::good, &*reply); });
    const double former = perTag([&] {
        for (const modbus::RunTag& tag : byName) {
            const modbus::TagUpdate u =
                modbus::tagUpdate(modbus::Outcome::good, &*reply, tag, modbus::getTagDataType(space, tag.itemId));
            if (u.kind == modbus::TagUpdate::Kind::value)
                modbus::setTagValue(space, tag.itemId, false, modbus::toVariant(u.value));
        }
    });
    std::printf("storing a good value, per tag (%zu leaves in the address space): into its resolved leaf %.1f ns; "
                "its leaf looked up by name %.1f ns (ratio %.2f); looked up for its data type and again for its "
                "value, as before %.1f ns (ratio %.2f)\n",
                space.leafCount(), held, looked, looked / held, former, former / held);
}

// What counting one transaction costs: its request and good reply for its node and its line,
// and the set-aside rule's note that the node answered.
void measureCounting()
{
    modbus::LinkStatistics line;
    modbus::NodeDiagnostics node;
    constexpr int repeats = 100000;
    const double micros = bench::medianMicros(11, [&] {
        for (int i = 0; i < repeats; ++i) {
            line.request();
            node.statistics.request();
            line.good(std::chrono::microseconds(1500 + i % 7));
            node.statistics.good(std::chrono::microseconds(1500 + i % 7));
            node.setAside.answered();
        }
    });
    std::printf("counting a transaction for its node and its line: %.1f ns (each request is followed by a 20 ms "
                "pause)\n",
                micros * 1000 / repeats);
}

} // namespace

int main()
{
    AddressSpace& space = AddressSpace::getInstance();
    space.finalConstruct(L".");

    std::vector<modbus::PolledNode> polled;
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

    measure("one device per line", "lines", polled, space, idleShare);
    std::vector<modbus::PolledNode> encoded;
    for (int i = 0; i < nodes; ++i)
        encoded.push_back(makeEncodedNode(space, L"E" + std::to_wstring(i), ports[static_cast<std::size_t>(i)], i + 1));
    measure("mixed encodings, one device per line", "encodings", encoded, space, idleShare);
    const double healthy = measure("devices sharing one line", "shared", shared, space, idleShare);

    // The line's second device falls silent (the slave's control file, see tools/modbus_slave.py).
    if (const char* control = std::getenv("FX_SLAVE_CONTROL")) {
        std::ofstream(control, std::ios::trunc) << "silent 2\n";
        std::this_thread::sleep_for(200ms);
        const double cost = silentCost(shared[1]);
        const double silent =
            measure("the same line, its second device silent", "silent", shared, space, idleShare, cost);
        std::ofstream(control, std::ios::trunc) << "answer\n";
        std::printf("pass time with one device silent: %.1f ms; the line's pass %.1f ms + that device's time-outs "
                    "%.1f ms = %.1f ms, ratio %.3f\n",
                    silent * 1e3, healthy * 1e3, cost * 1e3, (healthy + cost) * 1e3, silent / (healthy + cost));

        // The same with the set-aside rule (3 time-outs, 10 s) against the pass of the two healthy
        // devices alone: the first passes after the device falls silent (its time-outs in a row),
        // then a minute with it set aside, tried with one request every 10 s.
        const std::vector<modbus::PolledNode> healthyOnly{shared[0], shared[2]};
        const double alone = meanPass(healthyOnly, space, 20s);
        std::vector<modbus::PolledNode> ruled = shared;
        for (auto& node : ruled)
            node.diagnostics = std::make_shared<modbus::NodeDiagnostics>();
        std::ofstream(control, std::ios::trunc) << "silent 2\n";
        std::this_thread::sleep_for(200ms);
        const double entering = meanPass(ruled, space, 5s);
        const auto s0 = ruled[1].diagnostics->statistics.snapshot();
        const double aside = meanPass(ruled, space, 60s);
        std::ofstream(control, std::ios::trunc) << "answer\n";
        const auto s1 = ruled[1].diagnostics->statistics.snapshot();
        std::printf("set-aside rule, one of three devices silent: the first 5 s after it falls silent, mean pass "
                    "%.1f ms (%llu time-outs); then a minute set aside, mean pass %.1f ms; the two healthy devices "
                    "alone %.1f ms, ratio %.3f (at most 1.05); within that minute it was tried %llu times\n",
                    entering * 1e3, static_cast<unsigned long long>(s0.timeouts), aside * 1e3, alone * 1e3,
                    aside / alone, static_cast<unsigned long long>(s1.requests - s0.requests));
    }
    measureDecoding();
    measureStoring(space, polled[0]);
    measureCounting();
    return 0;
}
