/*
 * Treats a tag's value, quality and time stamp as one unit and checks how type changes, stores,
 * client writes, staleness and properties act on it. The single-threaded tests run on a clock that
 * moves only through advance(), so stamps and timeouts can be compared exactly; the fixture
 * installs it before creating the leaf and puts the former clock back afterwards. In the
 * concurrent tests the time stamp of a store is a code from which value and quality can be worked
 * out again, so a reader can tell whether all three belong together.
 */
#include "fxl/opc/address_space/address_space.h"
#include "fxl/opc/address_space/clock.h"
#include "fxl/os/win32/com/variant.h"
#include "idl/opc_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fxl::opc::address_space::AddressSpace;
using fxl::opc::address_space::fromTicks;
using fxl::opc::address_space::Tag;
using fxl::opc::address_space::TagPtr;
using fxl::opc::address_space::toTicks;
using fxl::os::win32::com::Variant;

// FILETIME counts in steps of 100 ns, so ten million of them make a second.
constexpr std::uint64_t second = 10'000'000;
// 2026-01-01 00:00:00 UTC
constexpr std::uint64_t epoch = 134116992000000000ull;

// Lives at namespace scope because fakeNow is a free function handed to setClock and has no object
// to read it from.
std::atomic<std::uint64_t> fakeTicks{epoch};
FILETIME fakeNow() noexcept { return fromTicks(fakeTicks.load()); }

// Tags built here take their time from a clock that only the test moves.
class TagValue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Time and clock are set before the leaf is added, because a tag is stamped on creation.
        // The reset also undoes what an earlier test advanced.
        fakeTicks = epoch;
        previous = fxl::opc::address_space::setClock(&fakeNow);
        space.finalConstruct(L".");
        space.addBranch(L"Node1");
        leaf = space.addLeaf(L"Node1.Value");
    }
    // gtest calls this after a failed fatal assertion too, so the fake clock does not carry over
    // into later tests.
    void TearDown() override { fxl::opc::address_space::setClock(previous); }

    static void advance(std::uint64_t seconds) { fakeTicks += seconds * second; }
    // Counts from the epoch and not from the current fake time, so at(6) is the same tick however
    // far the clock has moved.
    static std::uint64_t at(std::uint64_t seconds) { return epoch + seconds * second; }

    static Variant i4(std::int32_t n)
    {
        Variant v;
        v = n;
        return v;
    }

    // The allocated string belongs to the returned Variant, which frees it when it goes out of
    // scope.
    static Variant bstr(const wchar_t* text)
    {
        Variant v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
        return v;
    }

    // Uses EXPECT because the fatal ASSERT forms work only in functions that return void.
    static std::int32_t readI4(const TagPtr& tag)
    {
        Variant v;
        EXPECT_EQ(tag->getValue(&v), S_OK);
        EXPECT_EQ(v.vt, VT_I4);
        return v.lVal;
    }

    fxl::opc::address_space::Clock previous = nullptr;
    AddressSpace space;
    TagPtr leaf;
};

TEST_F(TagValue, aNewLeafHoldsNothingGoodStampedAtItsCreation)
{
    EXPECT_EQ(leaf->getCanonicalDataType(), VT_EMPTY);
    EXPECT_EQ(leaf->getQuality(), 192);
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), epoch);
}

TEST_F(TagValue, changingTheDataTypeGivesThatTypesZeroAndKeepsQualityAndTime)
{
    for (VARTYPE type : {VARTYPE(VT_I4), VARTYPE(VT_R4), VARTYPE(VT_R8), VARTYPE(VT_BSTR), VARTYPE(VT_I1)}) {
        // The type number becomes part of the id: VT_R4 is 4, so its leaf is Node1.T4, which is
        // looked up again below.
        const TagPtr tag = space.addLeaf(L"Node1.T" + std::to_wstring(type));
        // Moves the clock after the tag was created. A stamp one second behind at the end of the
        // pass shows that the type change left it alone.
        advance(1);
        ASSERT_EQ(tag->changeDataType(type), S_OK);
        EXPECT_EQ(tag->getCanonicalDataType(), type);
        Variant v;
        ASSERT_EQ(tag->getValue(&v), S_OK);
        // Fatal, because the switch reads the union member that belongs to this type.
        ASSERT_EQ(v.vt, type);
        switch (type) {
        case VT_I4: EXPECT_EQ(v.lVal, 0); break;
        case VT_R4: EXPECT_EQ(v.fltVal, 0.0f); break;
        case VT_R8: EXPECT_EQ(v.dblVal, 0.0); break;
        // SysStringLen gives 0 for a null string too, so either form of an empty string passes.
        case VT_BSTR: EXPECT_EQ(SysStringLen(v.bstrVal), 0u); break;
        default: EXPECT_EQ(v.cVal, 0); break;
        }
        EXPECT_EQ(tag->getQuality(), 192);
        EXPECT_EQ(toTicks(tag->getTimeStamp()), fakeTicks.load() - second);
    }
    // Property 1 of a VT_R4 leaf: VT_I2 holding 4.
    const TagPtr r4 = space.getLeaf(L"Node1.T4");
    Variant p;
    ASSERT_EQ(r4->getProperty(1, &p), S_OK);
    EXPECT_EQ(p.vt, VT_I2);
    EXPECT_EQ(p.iVal, 4);
}

// Text that is not a number cannot become VT_I4, so the change must fail and the old string must
// survive it whole.
TEST_F(TagValue, aFailedTypeChangeLeavesTheValue)
{
    ASSERT_EQ(leaf->setValue(bstr(L"letters")), S_OK);
    EXPECT_EQ(leaf->changeDataType(VT_I4), DISP_E_TYPEMISMATCH);
    Variant v;
    ASSERT_EQ(leaf->getValue(&v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_STREQ(v.bstrVal, L"letters");
}

TEST_F(TagValue, storesCopyTheValueSetQualityGoodAndStampTheStoreTime)
{
    // A device store and a client write have the same effect.
    struct Store {
        // The pointer type picks the one-argument writeValue from its overloads, so both ways of
        // storing run through the same steps.
        HRESULT (Tag::*store)(const VARIANT&);
        std::uint16_t qualityBefore;
        std::int32_t value;
    };
    std::uint64_t seconds = 0;
    // The leaf gets quality 0 or 64 first, so the 192 found afterwards can only come from the
    // store.
    for (const Store& s : {Store{&Tag::setValue, 0, 7}, Store{&Tag::writeValue, 64, 8}}) {
        leaf->setQuality(s.qualityBefore);
        advance(3);
        seconds += 3;
        ASSERT_EQ(((*leaf).*s.store)(i4(s.value)), S_OK);
        EXPECT_EQ(readI4(leaf), s.value);
        EXPECT_EQ(leaf->getQuality(), 192);
        EXPECT_EQ(toTicks(leaf->getTimeStamp()), at(seconds));
    }

    // The stored value is a copy: the caller's string may go.
    ASSERT_EQ(leaf->setValue(bstr(L"kept")), S_OK);
    Variant v;
    v = std::int16_t{5}; // the target is cleared before the copy
    ASSERT_EQ(leaf->getValue(&v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_STREQ(v.bstrVal, L"kept");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// An object that only counts its references; it lives on the test's stack.
class Counted : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid != IID_IUnknown) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = this;
        // Under COM rules a pointer handed out by QueryInterface carries a reference of its own.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at 1 for the test itself, so a count of 1 means that all others have let go.
    std::atomic<ULONG> refs{1};
};
#pragma GCC diagnostic pop

// Every way of storing gives the old value back: an object held by it is released.
TEST_F(TagValue, aStoreReleasesTheValueItReplaces)
{
    const FILETIME when = fromTicks(at(5));
    const struct {
        const char* what;
        std::function<HRESULT(const VARIANT&)> store;
    } stores[] = {
        {"device store", [&](const VARIANT& v) { return leaf->setValue(v); }},
        {"client write", [&](const VARIANT& v) { return leaf->writeValue(v); }},
        {"client write with quality and time", [&](const VARIANT& v) { return leaf->writeValue(v, 64, when); }},
    };
    for (const auto& s : stores) {
        SCOPED_TRACE(s.what);
        Counted object;
        {
            Variant v;
            v.vt = VT_UNKNOWN;
            v.punkVal = &object;
            // Setting punkVal by hand does not count a reference, yet `v` releases one when it is
            // destroyed, so it is added here.
            object.AddRef();
            ASSERT_EQ(s.store(v), S_OK);
            EXPECT_EQ(object.refs, 3u); // the test, `v` and the tag
        }
        // `v` is gone, which leaves the test and the tag.
        EXPECT_EQ(object.refs, 2u);
        {
            // Reading takes one more reference for the copy, and the end of this block gives it
            // back.
            Variant read;
            ASSERT_EQ(leaf->getValue(&read), S_OK);
            EXPECT_EQ(read.punkVal, &object);
        }
        EXPECT_EQ(object.refs, 2u);
        // Also needed for the next round: the object is about to leave the stack, so the tag must
        // not keep a pointer to it.
        ASSERT_EQ(s.store(i4(1)), S_OK);
        EXPECT_EQ(object.refs, 1u) << "the replaced value was not released";
    }
}

TEST_F(TagValue, aClientWriteWithQualityAndTimeStoresAllThreeTogether)
{
    const FILETIME given = fromTicks(at(100));
    ASSERT_EQ(leaf->writeValue(i4(12), std::uint16_t{0}, given), S_OK);
    Variant v;
    // Starts at a value other than the expected 0, so a read that does not fill it in is noticed.
    std::uint16_t q = 1;
    FILETIME t{};
    ASSERT_EQ(leaf->read(&v, &q, &t), S_OK);
    EXPECT_EQ(v.lVal, 12);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(toTicks(t), at(100));

    // Without a quality and a time the write falls back to 192 and to the clock, which has not
    // moved, so the stamp returns from 100 s to the epoch.
    ASSERT_EQ(leaf->writeValue(i4(13), std::nullopt, std::nullopt), S_OK);
    EXPECT_EQ(leaf->getQuality(), 192);
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), epoch);

    // These setters change one part each, and the value 13 stays as it was.
    leaf->setTimeStamp(given);
    leaf->setQuality(216);
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), at(100));
    EXPECT_EQ(leaf->getQuality(), 216);
    EXPECT_EQ(readI4(leaf), 13);
}

// With a timeout of 5 s the value is still good after 4 s. After 6 s it is marked with quality 64
// and stamped with that moment, but keeps its content.
TEST_F(TagValue, aValueGoesStaleAfterItsTimeoutAndAStoreMakesItGoodAgain)
{
    leaf->setStaleTimeout(5);
    ASSERT_EQ(leaf->setValue(i4(1)), S_OK);

    advance(4);
    EXPECT_EQ(readI4(leaf), 1);
    EXPECT_EQ(leaf->getQuality(), 192);
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), epoch);

    advance(2); // t + 6 s
    // No checkStale call is needed: reading applies the check by itself.
    EXPECT_EQ(readI4(leaf), 1);
    EXPECT_EQ(leaf->getQuality(), 64);
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), at(6));

    advance(1); // t + 7 s
    ASSERT_EQ(leaf->setValue(i4(2)), S_OK);
    EXPECT_EQ(leaf->getQuality(), 192);
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), at(7));
}

// Marking renews the stamp, and the next period counts from there: marked at 5 s, not due at 9 s,
// marked again at 10 s.
TEST_F(TagValue, theStaleCheckStartsAFreshPeriodAndReportsOnlyWhenItMarks)
{
    leaf->setStaleTimeout(5);
    EXPECT_FALSE(leaf->checkStale());
    advance(5); // exactly the timeout counts
    EXPECT_TRUE(leaf->checkStale());
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), at(5));
    EXPECT_FALSE(leaf->checkStale());
    advance(4);
    EXPECT_FALSE(leaf->checkStale());
    EXPECT_EQ(leaf->getQuality(), 64);
    advance(1);
    EXPECT_TRUE(leaf->checkStale());
    EXPECT_EQ(toTicks(leaf->getTimeStamp()), at(10));
}

// 3600 s are 36,000,000,000 ticks. Cut to 32 bits this would be about 164 s, and the check after
// 3599 s would wrongly mark the value.
TEST_F(TagValue, longTimeoutsDoNotOverflowAndZeroNeverGoesStale)
{
    leaf->setStaleTimeout(3600);
    advance(3599);
    EXPECT_FALSE(leaf->checkStale());
    advance(2);
    std::uint16_t q = 0;
    // Null is accepted for the parts a caller does not want, and the stale check still runs.
    ASSERT_EQ(leaf->read(nullptr, &q, nullptr), S_OK);
    EXPECT_EQ(q, 64);

    const TagPtr never = space.addLeaf(L"Node1.Never");
    never->setQuality(192);
    advance(100ull * 365 * 24 * 3600);
    EXPECT_FALSE(never->checkStale());
    EXPECT_EQ(never->getQuality(), 192);

    // The largest timeout, in 100 ns units, does not wrap around 32 bits.
    const TagPtr wide = space.addLeaf(L"Node1.Wide");
    wide->setStaleTimeout(0xFFFFFFFFu);
    // Cut to 32 bits the largest timeout would come to about 428 s, so a wrapped one would have
    // run out after these 1000 s.
    advance(1000);
    EXPECT_FALSE(wide->checkStale());
}

// The stamp is 990 s ahead of the clock. A bare unsigned difference would wrap to a huge age and
// mark the value at once.
TEST_F(TagValue, aTimeStampAheadOfTheClockIsNotStale)
{
    leaf->setStaleTimeout(1);
    leaf->setTimeStamp(fromTicks(at(1000)));
    advance(10);
    EXPECT_FALSE(leaf->checkStale());
    EXPECT_EQ(leaf->getQuality(), 192);
}

TEST_F(TagValue, propertiesOneToSixAreBuiltFromTheUnit)
{
    ASSERT_EQ(leaf->changeDataType(VT_R4), S_OK);
    leaf->setAccessRights(3);
    leaf->setScanRate(250);
    leaf->setStaleTimeout(5);
    leaf->setQuality(0);
    advance(6); // the value property applies the stale check

    // The planted 99 must be gone afterwards: the call replaces the list and does not append to
    // it.
    std::vector<DWORD> ids{99};
    leaf->getAvailableProperties(ids);
    EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6}));

    Variant p;
    // This read finds the value 6 s old and marks it, which is why the next properties give
    // quality 64 instead of 0 and a time six seconds past the epoch.
    ASSERT_EQ(leaf->getProperty(2, &p), S_OK);
    EXPECT_EQ(p.vt, VT_R4);
    EXPECT_EQ(p.fltVal, 0.0f);
    ASSERT_EQ(leaf->getProperty(3, &p), S_OK);
    EXPECT_EQ(p.vt, VT_I2);
    EXPECT_EQ(p.iVal, 64);
    ASSERT_EQ(leaf->getProperty(4, &p), S_OK);
    EXPECT_EQ(p.vt, VT_DATE);
    // VT_DATE counts days since 1899-12-30 with the time of day as a fraction, so 6 s are 6/86400
    // of a day.
    EXPECT_DOUBLE_EQ(p.date, 46023.0 + 6.0 / 86400.0); // 2026-01-01 00:00:06
    ASSERT_EQ(leaf->getProperty(5, &p), S_OK);
    EXPECT_EQ(p.vt, VT_I4);
    EXPECT_EQ(p.lVal, 3);
    ASSERT_EQ(leaf->getProperty(6, &p), S_OK);
    // The scan rate is set as an integer but handed out as VT_R4.
    EXPECT_EQ(p.vt, VT_R4);
    EXPECT_EQ(p.fltVal, 250.0f);

    const TagPtr fresh = space.addLeaf(L"Node1.Fresh");
    ASSERT_EQ(fresh->getProperty(6, &p), S_OK);
    EXPECT_EQ(p.vt, VT_R4);
    EXPECT_EQ(p.fltVal, 0.0f);
}

// The target holds 77 beforehand, so a call that clears it before refusing the id would be
// noticed.
TEST_F(TagValue, otherPropertyIdsAreInvalidAndLeaveTheTargetAlone)
{
    for (DWORD id : {0u, 7u, 8u, 100u, 0xFFFFFFFFu}) {
        Variant p;
        p = std::int32_t{77};
        EXPECT_EQ(leaf->getProperty(id, &p), OPC_E_INVALID_PID) << id;
        EXPECT_EQ(p.vt, VT_I4);
        EXPECT_EQ(p.lVal, 77);
    }
}

TEST_F(TagValue, aTimeStampWithoutDateFormFailsItsPropertyButNotTheTag)
{
    // FileTimeToSystemTime refuses values from 2^63 upwards, so this stamp cannot be turned into a
    // date. Only property 4 depends on that conversion, and the quality stays readable.
    leaf->setTimeStamp(FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu});
    Variant p;
    EXPECT_TRUE(FAILED(leaf->getProperty(4, &p)));
    EXPECT_EQ(p.vt, VT_EMPTY);
    EXPECT_EQ(leaf->getProperty(3, &p), S_OK);
}

// Writers store values whose time stamps name them; readers check that every value, quality
// and time stamp they see came from one store. Strings and integers alternate so that a torn
// VARIANT shows as a wrong type or a broken string. With stale checks on, every read finds the
// value stale and marks it inside the unit: the reader then sees quality 64 with a clock time
// and a whole value of some store.
constexpr std::uint64_t staleClockBase = 1ull << 60;
// Starts at 2^60, far above the stamps the writers use, which stay below 5,000,000. A stamp at or
// above the base therefore comes from a stale mark, and a written value looks old at once.
std::atomic<std::uint64_t> staleClock{staleClockBase};
// Moves on by one tick per call, so no two calls get the same time.
FILETIME staleNow() noexcept { return fromTicks(staleClock.fetch_add(1)); }

// Runs four writers and four readers on one leaf. A timeout of 0 turns staleness off; otherwise a
// timeout of 1 s is far exceeded by the age of each written stamp.
void readersAndWriters(bool staleChecks)
{
    const TagPtr leaf = Tag::create(false, L".");
    constexpr int writers = 4;
    constexpr int readers = 4;
    constexpr std::uint64_t perWriter = 50000;
    const auto previous = fxl::opc::address_space::setClock(staleChecks ? &staleNow : nullptr);
    leaf->setStaleTimeout(staleChecks ? 1 : 0);

    // Spreads the code over 16 bits, so that neighbouring stores get different qualities and a
    // reader can work out the expected one from the stamp alone.
    auto qualityOf = [](std::uint64_t code) { return static_cast<std::uint16_t>(code * 2654435761u >> 16); };
    auto text = [](std::uint64_t code) { return L"value " + std::to_wstring(code) + L" end"; };
    // Odd codes are stored as integers and even ones as strings, and the code itself becomes the
    // time stamp.
    auto store = [&](std::uint64_t code) {
        Variant v;
        if (code % 2) {
            v = static_cast<std::int32_t>(code);
        } else {
            v.vt = VT_BSTR;
            v.bstrVal = SysAllocString(text(code).c_str());
        }
        return leaf->writeValue(v, qualityOf(code), fromTicks(code));
    };
    // Has to come before the threads start: a reader could otherwise meet the stamp from the
    // leaf's creation and take it for a code.
    ASSERT_EQ(store(1), S_OK);

    // Starts at the full number of writers, so a reader that runs first does not take the work for
    // finished.
    std::atomic<int> running{writers};
    std::atomic<std::uint64_t> mismatches{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> staleReads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Each writer has a range of its own: the first uses 1,000,001 to 1,050,000, the
            // fourth 4,000,001 to 4,050,000. The codes do not overlap and fit a 32-bit integer.
            for (std::uint64_t i = 0; i < perWriter; ++i)
                if (store(1 + (w + 1) * 1'000'000ull + i) != S_OK)
                    ++mismatches;
            --running;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            Variant v;
            std::uint64_t local = 0;
            // Each reader makes at least 1000 reads even if the writers are done early, which
            // gives the 4000 expected at the end.
            while (running.load() > 0 || local < 1000) {
                // One reader also calls the check by itself, so that it competes with the reads
                // and the stores.
                if (r == 0 && local % 3 == 0)
                    leaf->checkStale();
                std::uint16_t q = 0;
                FILETIME t{};
                const HRESULT hr = leaf->read(&v, &q, &t);
                ++local;
                const std::uint64_t stamp = toTicks(t);
                bool ok = hr == S_OK;
                if (stamp >= staleClockBase) {
                    ++staleReads;
                    // The mark has overwritten the code in the stamp, so the store can no longer
                    // be named. What can be checked is that the value is whole: an odd integer, or
                    // a string with both its start and its end.
                    ok = ok && staleChecks && q == 64 &&
                         ((v.vt == VT_I4 && v.lVal % 2 == 1) ||
                          (v.vt == VT_BSTR && std::wstring_view(v.bstrVal).starts_with(L"value ") &&
                           std::wstring_view(v.bstrVal).ends_with(L" end")));
                } else if (ok && stamp % 2) {
                    // The stamp is the code of the store, so quality and value must match what
                    // that code gives.
                    ok = q == qualityOf(stamp) && v.vt == VT_I4 && static_cast<std::uint64_t>(v.lVal) == stamp;
                } else if (ok) {
                    ok = q == qualityOf(stamp) && v.vt == VT_BSTR && std::wstring_view(v.bstrVal) == text(stamp);
                }
                if (!ok)
                    ++mismatches;
            }
            reads += local;
        });
    }
    for (auto& t : threads)
        t.join();
    // Done after the join, so that no thread is still working with the test clock when it is
    // replaced.
    fxl::opc::address_space::setClock(previous);
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_GE(reads.load(), 4000u);
    if (staleChecks) {
        // Without a stale read the special branch above would not have run, and the test would
        // pass without showing anything about it.
        EXPECT_GT(staleReads.load(), 0u);
    }
}

TEST(TagValueConcurrency, readersAlwaysSeeValueQualityAndTimeOfOneStore) { readersAndWriters(false); }

TEST(TagValueConcurrency, staleChecksOnEveryReadKeepTheUnitWhole) { readersAndWriters(true); }

} // namespace
