// Tags of every encoding, word order and scaling, added as the operator adds them, polled from
// unit 30 of tools/modbus_slave.py (its ENCODED_REGISTERS) on the COM port named by
// FX_MODBUS_PORT (started by tools/modbus_serial_test.sh).
#include "ferrox/config/acquisition_threads.h"
#include "ferrox/config/server_tree.h"
#include "ferrox/acquisition/polling.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/os/win32/com/variant.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrox;
using namespace std::chrono_literals;
using fxl::opc::address_space::AddressSpace;
using fxl::os::win32::com::Variant;
using modbus::Encoding;
using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset, so both cases give the fallback.
std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// One row of the table: how a tag is added, and what it must read once polled. A VT_BSTR row is
// judged by its text alone and a numeric row by its number.
struct EncodedTag {
    const wchar_t* name;
    std::int32_t objectType;
    std::int32_t address;
    VARTYPE type;
    config::TagFormat format;
    double number;          // what a numeric tag reads
    const wchar_t* text;    // what a String tag reads
};

config::TagFormat encoded(Encoding e, modbus::WordOrder order = modbus::WordOrder::highFirst, bool swap = false)
{
    config::TagFormat f;
    f.value.encoding = e;
    f.value.order = order;
    f.value.byteSwap = swap;
    return f;
}

// The bit is counted within one 16-bit register, from 0 to 15.
config::TagFormat withBit(std::uint8_t bit)
{
    config::TagFormat f = encoded(Encoding::bit);
    f.value.bit = bit;
    return f;
}

// Maps raw 0 to 4000 onto 0 to 100, so raw 2000 reads 50. Raw 6000 lies beyond the range: it reads
// 150 without the clamp and 100 with it.
config::TagFormat scaledBy(bool clamp)
{
    config::TagFormat f = encoded(Encoding::uint16);
    f.value.scaling = modbus::Scaling{0, 4000, 0, 100, clamp};
    f.units = L"%";
    return f;
}

constexpr auto lowFirst = modbus::WordOrder::lowFirst;

// Some rows share registers on purpose, to read the same bits in different ways: register 4 is -2
// as int16 and 65534 as uint16. The float literals keep their f suffix so that the expected double
// carries the same rounding as a float32 from the device. A true VT_BOOL is -1, not 1.
std::vector<EncodedTag> encodedTags()
{
    config::TagFormat text = encoded(Encoding::text);
    // Counted in registers of two characters each: registers 18 to 21 have room for the seven
    // characters of the name.
    text.value.length = 4;
    // The encoding stays at its default here, which shows that scaling also works on a tag given
    // no encoding.
    config::TagFormat legacyScaled;
    legacyScaled.value.scaling = modbus::Scaling{0, 4000, 0, 100, false};
    return {
        {L"f", 3, 0, VT_R4, encoded(Encoding::float32), 123.456f, nullptr},
        {L"fLow", 3, 2, VT_R4, encoded(Encoding::float32, lowFirst), 123.456f, nullptr},
        {L"fAsDouble", 3, 0, VT_R8, encoded(Encoding::float32), 123.456f, nullptr},
        {L"i16", 3, 4, VT_I2, encoded(Encoding::int16), -2, nullptr},
        {L"u16", 3, 4, VT_UI2, encoded(Encoding::uint16), 65534, nullptr},
        {L"i32", 3, 5, VT_I4, encoded(Encoding::int32), -2, nullptr},
        {L"i32Low", 3, 7, VT_I4, encoded(Encoding::int32, lowFirst), -2, nullptr},
        {L"i64", 3, 9, VT_I8, encoded(Encoding::int64), 1099511627781.0, nullptr},
        {L"i64Low", 3, 13, VT_I8, encoded(Encoding::int64, lowFirst), 1099511627781.0, nullptr},
        {L"bit0", 3, 17, VT_BOOL, withBit(0), -1, nullptr},
        {L"bit1", 3, 17, VT_BOOL, withBit(1), 0, nullptr},
        {L"bit15", 3, 17, VT_BOOL, withBit(15), -1, nullptr},
        {L"name", 3, 18, VT_BSTR, text, 0, L"PUMP-07"},
        {L"d", 3, 22, VT_R8, encoded(Encoding::float64), -2.5, nullptr},
        {L"u32", 3, 26, VT_UI4, encoded(Encoding::uint32), 4000000000.0, nullptr},
        {L"half", 3, 28, VT_R8, scaledBy(false), 50, nullptr},
        {L"over", 3, 29, VT_R8, scaledBy(false), 150, nullptr},
        {L"overClamped", 3, 29, VT_R8, scaledBy(true), 100, nullptr},
        {L"legacyScaled", 3, 28, VT_R8, legacyScaled, 50, nullptr},
        {L"swapped", 3, 30, VT_UI2, encoded(Encoding::uint16, {}, true), 0x1234, nullptr},
        {L"fSwapped", 3, 31, VT_R4, encoded(Encoding::float32, {}, true), 123.456f, nullptr},
        {L"legacy", 3, 4, VT_I4, {}, 65534, nullptr},
        {L"tooBig", 3, 26, VT_I4, encoded(Encoding::uint32), 0, nullptr}, // refused by its type
        {L"inputs", 4, 0, VT_R4, encoded(Encoding::float32), 123.456f, nullptr},
    };
}

struct Reading {
    Variant value;
    std::uint16_t quality = 0;
};

// Each test gets its own tree and polling state, while the address space is shared by the whole
// process. The threads write polled values into its leaves, and the test looks only at those
// leaves and at the polling counters.
class Encoded : public testing::Test {
protected:
    static void SetUpTestSuite() { AddressSpace::getInstance().finalConstruct(L"."); }

    void SetUp() override
    {
        polling_ = std::make_shared<modbus::Polling>();
        // The thread bodies capture this local copy rather than the fixture, so they share
        // ownership of the polling state.
        auto polling = polling_;
        config::ThreadBodies bodies{
            [polling](std::stop_token s, config::CServerTree& t) { config::requestThread(s, t, *polling); },
            [polling](std::stop_token s, config::CServerTree& t) { config::responseThread(s, t, *polling); },
            config::simulationThread,
        };
        tree_ = std::make_unique<config::CServerTree>(std::make_unique<fxl::opc::ServerKind>(), space(), bodies);
        const std::string port = environment("FX_MODBUS_PORT", "COM7");
        const std::uint32_t baud = static_cast<std::uint32_t>(std::stoul(environment("FX_MODBUS_BAUD", "19200")));
        ASSERT_EQ(tree_->addRtuNode(L"", L"Enc", std::wstring(port.begin(), port.end()), static_cast<std::int32_t>(baud),
                                    30, false),
                  0);
        VARIANT zero{};
        zero.vt = VT_I4;
        // Every tag starts from the same VT_I4 zero, whatever its own type.
        for (const EncodedTag& t : encodedTags())
            ASSERT_EQ(tree_->addTag(L"Enc", std::wstring(L"Enc.") + t.name, t.type, zero, 0, t.objectType, t.address,
                                    0, t.format),
                      0)
                << t.name;
        // Threads start only once every tag is in place, and the one taking replies starts before
        // the one sending requests.
        tree_->startResponseThread();
        tree_->startRequestThread();
    }

    // This also runs when an assertion ends SetUp early, so the tree may be null and the node may
    // not exist.
    void TearDown() override
    {
        if (tree_)
            tree_->stopThreads();
        tree_.reset();
        // The address space outlives the tree, so the node has to be removed from it separately.
        if (space().isExistBranch(L"Enc"))
            space().removeBranch(L"Enc");
    }

    static AddressSpace& space() { return AddressSpace::getInstance(); }

    // A tag without a leaf gives the default reading, whose quality 0 is not good.
    static Reading read(const wchar_t* name)
    {
        Reading r;
        if (const auto leaf = space().findLeaf(std::wstring(L"Enc.") + name))
            leaf->read(&r.value, &r.quality, nullptr);
        return r;
    }

    static bool right(const EncodedTag& t, const Reading& r)
    {
        // Registers 26 and 27 hold 4000000000, above the VT_I4 maximum of 2147483647, so this tag
        // must report a configuration error and keep its type.
        if (std::wstring(t.name) == L"tooBig")
            return r.quality == modbus::qualityConfigError && r.value.vt == VT_I4;
        // The type is compared before the conversion below, which would hide a value delivered in
        // the wrong type.
        if (r.quality != modbus::qualityGood || r.value.vt != t.type)
            return false;
        if (t.type == VT_BSTR)
            return r.value.bstrVal && std::wstring(r.value.bstrVal) == t.text;
        Variant r8;
        if (FAILED(::VariantChangeType(&r8, const_cast<Variant*>(&r.value), 0, VT_R8)))
            return false;
        // The tolerance is relative: about 1.2e-7 for 123.456, and none for an expected 0, which
        // must match exactly.
        return std::fabs(r8.dblVal - t.number) <= 1e-9 * std::fabs(t.number);
    }

    std::shared_ptr<modbus::Polling> polling_;
    std::unique_ptr<config::CServerTree> tree_;
};

TEST_F(Encoded, everyEncodingWordOrderAndScalingReadsTheDevicesValue)
{
    // True only when every tag is right within one sweep.
    const auto all = [] {
        for (const EncodedTag& t : encodedTags())
            if (!right(t, read(t.name)))
                return false;
        return true;
    };
    // Running out of time does not fail here; the loop after it checks each tag again and names
    // those that are wrong.
    const auto end = Clock::now() + 15s;
    while (!all() && Clock::now() < end)
        std::this_thread::sleep_for(20ms);
    for (const EncodedTag& t : encodedTags()) {
        const Reading r = read(t.name);
        EXPECT_TRUE(right(t, r)) << testing::PrintToString(std::wstring(t.name)) << " quality " << r.quality
                                 << " type " << r.value.vt;
    }

    // The holding registers 0 to 31 are one read, the input registers another: two a pass.
    const modbus::PollingCounters before = polling_->counters();
    std::this_thread::sleep_for(1s);
    const modbus::PollingCounters after = polling_->counters();
    const auto passes = after.passes - before.passes;
    // At least three passes keep the lower bound below meaningful; with none, an unsigned 2 *
    // passes - 2 would wrap around.
    ASSERT_GT(passes, 2u);
    // Either snapshot may fall in the middle of a pass, hence the margin of two: 10 passes allow
    // 18 to 22 requests.
    EXPECT_LE(after.requests - before.requests, 2 * passes + 2);
    EXPECT_GE(after.requests - before.requests, 2 * passes - 2);
    // These are totals since SetUp created the polling state, not differences, so a single timeout
    // or exception during the first passes fails the test too.
    EXPECT_EQ(after.timeouts, 0u);
    EXPECT_EQ(after.exceptions, 0u);
}

} // namespace
