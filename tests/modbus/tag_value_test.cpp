/*
 * Stores values, qualities and simulated draws into a real address space and reads each leaf back
 * for its value, type, quality and time stamp. The address space takes its time from a counter
 * that the tests move by hand, so stamps are compared exactly and not within a tolerance. The
 * fixture builds one leaf per data type under the branch N, and a test then stores by id or
 * through a run of tags resolved beforehand. The last test needs no tree: it feeds scripted draws
 * to the simulation and counts how many were used.
 */
#include "ferrox/acquisition/simulated_value.h"
#include "ferrox/acquisition/tag_value.h"
#include "ferrox/modbus/crc.h"
#include "ferrox/modbus/transaction.h"
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/address_space/clock.h"
#include "fxl/os/win32/com/variant.h"
#include "tests/support/simulated_range.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace ferrox::modbus;
using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::fromTicks;
using fxl::opc::address_space::toTicks;
using fxl::os::win32::com::Variant;

// FILETIME counts in steps of 100 ns, so ten million of them make a second.
constexpr std::uint64_t second = 10'000'000;
constexpr std::uint64_t epoch = 134116992000000000ull; // 2026-01-01 UTC
// The clock is a plain function without arguments, so its time has to live outside the fixture.
// SetUp puts it back to epoch, which keeps the tests independent of their order.
std::atomic<std::uint64_t> fakeTicks{epoch};
FILETIME fakeNow() noexcept { return fromTicks(fakeTicks.load()); }

// Starts from a double and lets VariantChangeType convert it in place, so that one helper serves
// each numeric type in the tables below.
Variant number(VARTYPE type, double value)
{
    Variant v;
    v.vt = VT_R8;
    v.dblVal = value;
    if (type != VT_R8) {
        EXPECT_EQ(::VariantChangeType(&v, &v, 0, type), S_OK);
    }
    return v;
}

// A BSTR has to come from SysAllocString, because clearing a variant frees it with SysFreeString.
Variant text(const wchar_t* s)
{
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(s);
    return v;
}

// Converts into a copy, so the argument keeps its type. The const_cast is there only because the
// API takes its source by a non-const pointer. A null BSTR gives an empty string.
std::wstring asText(const VARIANT& v)
{
    Variant copy;
    EXPECT_EQ(::VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR), S_OK);
    return copy.bstrVal ? copy.bstrVal : L"";
}

class TagValues : public testing::Test {
protected:
    // The clock is replaced before the tree is built, so that no stamp of the real time gets in.
    // The leaves start at quality 64, which is not good, so a good quality seen later must come
    // from a store.
    void SetUp() override
    {
        fakeTicks = epoch;
        previous_ = fxl::opc::address_space::setClock(&fakeNow);
        space_.finalConstruct(L".");
        space_.addBranch(L"N");
        for (const auto& [name, type] : std::vector<std::pair<std::wstring, VARTYPE>>{
                 {L"N.byte", VT_I1}, {L"N.long", VT_I4}, {L"N.float", VT_R4}, {L"N.double", VT_R8}, {L"N.text", VT_BSTR}}) {
            const auto leaf = space_.addLeaf(name);
            ASSERT_EQ(leaf->changeDataType(type), S_OK);
            leaf->setQuality(64);
        }
        // Moves on from the time of building, so that a stamp left over from it cannot pass for
        // that of a store.
        fakeTicks += 5 * second;
    }
    void TearDown() override { fxl::opc::address_space::setClock(previous_); }

    struct Read {
        Variant value;
        std::uint16_t quality = 0;
        std::uint64_t time = 0;
    };
    // The leaf is used without a check for null, so the id must name a leaf that exists.
    Read read(const std::wstring& id)
    {
        Read r;
        FILETIME t{};
        EXPECT_EQ(space_.getLeaf(id)->read(&r.value, &r.quality, &t), S_OK);
        r.time = toTicks(t);
        return r;
    }

    AddressSpace space_;
    fxl::opc::address_space::Clock previous_ = nullptr;
};

// The type is taken from the leaf before each store and compared afterwards, so a store that let
// the incoming variant's type through would fail here.
TEST_F(TagValues, aStoreKeepsTheLeafsTypeAndMakesTheValueGoodAndNew)
{
    struct Case {
        std::wstring id;
        Variant value;
        std::wstring stored;
    };
    // 0x1234 stored into the VT_I1 leaf keeps its low byte 0x34, which is 52. An empty variant
    // becomes 0 in a numeric leaf.
    const Case cases[] = {
        {L"N.byte", number(VT_I1, -56), L"-56"},
        {L"N.byte", number(VT_I4, 0x1234), L"52"}, // the low 8 bits
        {L"N.long", number(VT_I4, 65535), L"65535"},
        {L"N.float", number(VT_R4, 43981), L"43981"},
        {L"N.double", number(VT_R8, 32768), L"32768"},
        {L"N.long", Variant(), L"0"},
        {L"N.text", text(L"pump on"), L"pump on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + L" <- " + c.stored);
        // Several cases use the same leaf. Without this step a store that forgot its stamp would
        // still show the right time, left by the case before.
        fakeTicks += second;
        const VARTYPE type = getTagDataType(space_, c.id);
        EXPECT_EQ(setTagValue(space_, c.id, false, c.value), 0);
        const Read r = read(c.id);
        EXPECT_EQ(r.value.vt, type);
        EXPECT_EQ(asText(r.value), c.stored);
        EXPECT_EQ(r.quality, qualityGood);
        EXPECT_EQ(r.time, fakeTicks.load());
    }

    // A String tag takes only a text: an empty or numeric value would change its type.
    const std::uint64_t textTime = read(L"N.text").time;
    // Neither value is stored, yet the call returns 0: the caller cannot tell from the result that
    // a text leaf was left alone.
    for (const Variant& v : {Variant(), number(VT_I4, 7)}) {
        fakeTicks += second;
        EXPECT_EQ(setTagValue(space_, L"N.text", false, v), 0);
        const Read r = read(L"N.text");
        EXPECT_EQ(r.value.vt, VT_BSTR);
        EXPECT_EQ(asText(r.value), L"pump on");
        EXPECT_EQ(r.time, textTime);
        EXPECT_EQ(getTagDataType(space_, L"N.text"), VT_BSTR);
    }

    // A record from the decoder reaches the leaf the same way.
    ValueRecord record;
    record.vt = vtI1;
    // A negative value shows that the sign of the 8-bit field survives both the conversion and the
    // store.
    record.cVal = -1;
    const VARIANT v = toVariant(record);
    EXPECT_EQ(setTagValue(space_, L"N.byte", false, v), 0);
    EXPECT_EQ(read(L"N.byte").value.cVal, -1);
}

// A quality without a value changes the quality and the time of a numeric leaf and leaves type and
// value. The next good store makes the leaf good again.
TEST_F(TagValues, aFailedReadKeepsTheValueAndTellsWhyWithTheTime)
{
    ASSERT_EQ(setTagValue(space_, L"N.long", false, number(VT_I4, 41)), 0);
    ASSERT_EQ(setTagValue(space_, L"N.text", false, text(L"kept")), 0);
    const std::uint64_t textTime = read(L"N.text").time;
    for (const std::uint16_t quality : {qualityDeviceFailure, qualityCommFailure}) {
        fakeTicks += second;
        EXPECT_EQ(setTagQuality(space_, L"N.long", quality), 0);
        const Read r = read(L"N.long");
        EXPECT_EQ(r.value.vt, VT_I4);
        EXPECT_EQ(r.value.lVal, 41);
        EXPECT_EQ(r.quality, quality);
        EXPECT_EQ(r.time, fakeTicks.load());

        // String tags are not polled: nothing changes.
        EXPECT_EQ(setTagQuality(space_, L"N.text", quality), 0);
        EXPECT_EQ(read(L"N.text").quality, qualityGood);
        EXPECT_EQ(read(L"N.text").time, textTime);
    }
    fakeTicks += second;
    ASSERT_EQ(setTagValue(space_, L"N.long", false, number(VT_I4, 42)), 0);
    EXPECT_EQ(read(L"N.long").quality, qualityGood);
}

// N exists, but as a branch, and counts as no leaf. Simulation gets the same -5 as a real store,
// and the data type of such an id is VT_NULL.
TEST_F(TagValues, anIdWithoutALeafChangesNothing)
{
    for (const wchar_t* id : {L"N.gone", L"N", L""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(setTagValue(space_, id, false, number(VT_I4, 1)), -5);
        EXPECT_EQ(setTagValue(space_, id, true, Variant()), -5);
        EXPECT_EQ(setTagQuality(space_, id, qualityCommFailure), -5);
        EXPECT_EQ(getTagDataType(space_, id), VT_NULL);
    }
}

TEST_F(TagValues, aRunStoresIntoTheLeafResolvedForItWhileThatIsInTheTreeElseIntoTheOneItsIdNames)
{
    // Unit 1, function 3, 4 data bytes, then the registers 7 and 9 with the high byte first.
    std::vector<std::uint8_t> frame{1, 3, 4, 0, 7, 0, 9}; // holding registers 0 and 1
    const std::uint16_t crc = crc16(frame);
    // Modbus RTU sends the low byte of the CRC first.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    // The reply is checked against its request: unit 1, function 3, from address 0, 2 registers.
    const auto reply = GoodResponse::check({1, 3, 0, 2}, frame);
    ASSERT_TRUE(reply);
    // Kept across the removal, so that the old leaf can still be read and told from the one added
    // later under the same id.
    const auto old = space_.getLeaf(L"N.long");
    // The number after the id picks the register within the reply: N.long takes 7 and N.later
    // takes 9. N.later has no leaf yet, so its pointer stays null.
    const std::vector<RunTag> run{{L"N.long", 0, {}, resolveLeaf(space_, L"N.long")},
                                  {L"N.later", 1, {}, resolveLeaf(space_, L"N.later")}};
    ASSERT_EQ(run[0].leaf->tag, old);
    EXPECT_EQ(run[1].leaf, nullptr);
    storeOutcome(space_, run, Outcome::good, &*reply);
    EXPECT_EQ(read(L"N.long").value.lVal, 7);
    EXPECT_EQ(read(L"N.long").quality, qualityGood);

    // Deleted: its leaf, which a client's item may still hold, takes nothing more.
    space_.removeLeaf(L"N.long");
    // Differs from the good quality that the store above left, so a good store that still reached
    // the old leaf would show.
    old->markQuality(0x04);
    const auto frozen = [&] {
        FILETIME t{};
        std::uint16_t quality = 0;
        EXPECT_EQ(old->read(nullptr, &quality, &t), S_OK);
        return std::pair{quality, toTicks(t)};
    };
    const auto deleted = frozen();
    for (const Outcome outcome : {Outcome::good, Outcome::timeout}) {
        fakeTicks += second;
        // A time-out has no reply to decode, so it passes null.
        storeOutcome(space_, run, outcome, outcome == Outcome::good ? &*reply : nullptr);
        EXPECT_EQ(markTagQuality(space_, L"N.long", qualityCommFailure, run[0].leaf.get()), tagValueNoLeaf);
        EXPECT_EQ(frozen(), deleted);
    }

    // Added again, and a leaf that was missing when the run was resolved: both are found by id.
    for (const wchar_t* id : {L"N.long", L"N.later"})
        ASSERT_EQ(space_.addLeaf(id)->changeDataType(VT_I4), S_OK);
    fakeTicks += second;
    storeOutcome(space_, run, Outcome::good, &*reply);
    EXPECT_EQ(read(L"N.long").value.lVal, 7);
    EXPECT_EQ(read(L"N.long").time, fakeTicks.load());
    EXPECT_EQ(read(L"N.later").value.lVal, 9);
    EXPECT_NE(space_.getLeaf(L"N.long"), old);
    EXPECT_EQ(frozen(), deleted);
}

TEST_F(TagValues, simulationDrawsValuesOfEachTypeAndLeavesStringsAlone)
{
    ASSERT_EQ(setTagValue(space_, L"N.text", false, text(L"kept")), 0);
    // The values are drawn anew on each pass, so a single pass could hit the range by luck.
    for (int pass = 0; pass < 200; ++pass) {
        fakeTicks += second;
        for (const wchar_t* id : {L"N.byte", L"N.long", L"N.float", L"N.double", L"N.text"})
            ASSERT_EQ(setTagValue(space_, id, true, Variant()), 0);
        const Read b = read(L"N.byte"), l = read(L"N.long"), f = read(L"N.float"), d = read(L"N.double");
        const std::pair<const Read*, VARTYPE> expected[] = {{&b, VT_I1}, {&l, VT_I4}, {&f, VT_R4}, {&d, VT_R8}};
        for (const auto& [r, type] : expected) {
            EXPECT_EQ(r->value.vt, type);
            EXPECT_TRUE(fxtest::inSimulatedRange(r->value)) << "type " << type;
        }
        for (const Read* r : {&b, &l, &f, &d}) {
            EXPECT_EQ(r->quality, qualityGood);
            EXPECT_EQ(r->time, fakeTicks.load());
        }
        EXPECT_EQ(read(L"N.text").value.vt, VT_BSTR);
        EXPECT_EQ(asText(read(L"N.text").value), L"kept");
    }
}

// The draws are scripted, so both the result and the number of draws used are known beforehand.
TEST(SimulatedValue, followsTheDrawsAndNeverDividesByZero)
{
    struct Case {
        std::uint16_t type;
        std::vector<int> draws;
        double value;
        std::size_t used;
    };
    // Integers take one draw: 32767 is 258 times 127 plus 1, which gives 1. Reals divide one draw
    // by the next, and a zero divisor discards the pair: 5 and 0 are dropped, then 9 / 3 gives 3
    // after 4 draws.
    const Case cases[] = {
        {vtI1, {32767}, 1, 1},       // 32767 modulo 127
        {vtI1, {126}, 126, 1},
        {vtI4, {32767}, 32767, 1},
        {vtR4, {9, 3}, 3, 2},
        {vtR4, {5, 0, 9, 3}, 3, 4},  // a divisor of 0 draws again
        {vtR8, {0, 0, 0, 0, 1, 2}, 0.5, 6},
        {vtR8, {32767, 1}, 32767, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " first draw " << c.draws.front());
        std::size_t next = 0;
        // at() throws once the script is used up, so a draw too many fails the test instead of
        // reading past the end.
        const auto v = simulatedValue(c.type, [&] { return c.draws.at(next++); });
        ASSERT_TRUE(v);
        EXPECT_EQ(v->vt, c.type);
        EXPECT_EQ(next, c.used);
        const double got = c.type == vtI1 ? v->cVal : c.type == vtI4 ? v->lVal : c.type == vtR4 ? v->fltVal : v->dblVal;
        EXPECT_EQ(got, c.value);
    }
    for (const std::uint16_t type : {vtBstr, vtEmpty, vtNull})
        EXPECT_FALSE(simulatedValue(type, [] { return 1; }));
}

} // namespace
