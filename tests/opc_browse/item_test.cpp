/*
 * Checks the OPC item calls of the test server: property queries, property values by item and by
 * batch, and reads and writes of item values. ItemProperty and ItemIO are two names for the same
 * ServerFixture, which gives gtest two suites, each run in process and across processes. A test
 * gets an interface with as<>, calls it with raw out pointers and then has to release what came
 * back with the task allocator, contents before arrays. The ItemIO tests mostly go through read(),
 * which copies the returned arrays into owned entries. The expected values, such as 1450 for
 * Pump1.Speed, belong to the address space that the fixture serves.
 */
#include "browse_client.h"

#include "fxl/opc/address_space/clock.h"
#include "idl/opc_constants.h"
#include "idl/opc_error.h"

namespace browsetest {
namespace {

using Strings = std::vector<std::wstring>;
using ItemProperty = ServerFixture;
using ItemIO = ServerFixture;

// Joins the two 32-bit halves into one number of 100 ns units, so that times can be compared and
// subtracted.
std::uint64_t ticks(const FILETIME& t)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 0 give 4294967296.
    return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

std::uint64_t nowTicks()
{
    FILETIME t;
    ::GetSystemTimeAsFileTime(&t);
    return ticks(t);
}

// A FILETIME counts in 100 ns steps, so ten million make a second. The 64-bit type matters: 600 *
// second is 6'000'000'000, too much for 32 bits.
constexpr std::uint64_t second = 10'000'000;

struct ReadEntry {
    HRESULT hr;
    fxl::os::win32::com::Variant value;
    WORD quality;
    FILETIME time;
};

// `entries` is empty when the call as a whole failed; otherwise it holds one entry per requested
// id, in the order of the request.
struct ReadResult {
    HRESULT hr;
    std::vector<ReadEntry> entries;
};

// Calls IOPCItemIO::Read and takes over its four arrays, so callers have nothing to free. The
// error of a single item ends up in its entry's hr, that of the whole call in the result's hr.
ReadResult read(IOPCItemIO& io, const std::vector<LPCWSTR>& ids, DWORD maxAge = 0)
{
    // Read takes one age per item; here all items share the same one.
    std::vector<DWORD> ages(ids.size(), maxAge);
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    HRESULT* errors = nullptr;
    ReadResult r{io.Read(static_cast<DWORD>(ids.size()), const_cast<LPCWSTR*>(ids.data()), ages.data(), &values,
                         &qualities, &times, &errors),
                 {}};
    // S_FALSE counts as success, so a read in which some items failed goes on to the loop. Only a
    // failed call stops here, and then no array may have been handed out.
    if (FAILED(r.hr)) {
        EXPECT_TRUE(!values && !qualities && !times && !errors);
        return r;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ReadEntry e{errors[i], {}, qualities[i], times[i]};
        // The entry needs a value of its own, since the source VARIANT is cleared right after and
        // its array freed after the loop.
        e.value.copyFrom(&values[i]);
        ::VariantClear(&values[i]);
        r.entries.push_back(std::move(e));
    }
    ::CoTaskMemFree(values);
    ::CoTaskMemFree(qualities);
    ::CoTaskMemFree(times);
    ::CoTaskMemFree(errors);
    return r;
}

TEST_P(ItemProperty, everyPropertyOfTheTableAndUnknownOnes)
{
    auto p = as<IOPCItemProperties>();
    // Preset to a wrong count, so the 6 asserted below must have been written by the call.
    DWORD count = 9;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(p->QueryAvailableProperties(const_cast<LPWSTR>(L"Pump1.Speed"), &count, &ids, &descriptions, &types),
              S_OK);
    const Strings expectedDescriptions = {L"Item Canonical Data Type", L"Item Value", L"Item Quality",
                                          L"Item Timestamp", L"Item Access Rights", L"Server Scan Rate"};
    const std::vector<VARTYPE> expectedTypes = {VT_I2, VT_VARIANT, VT_I2, VT_DATE, VT_I4, VT_R4};
    ASSERT_EQ(count, 6u);
    for (DWORD i = 0; i < count; ++i) {
        // The six standard ids are consecutive from 1, hence index 0 holds id 1 and index 5 holds
        // id 6.
        EXPECT_EQ(ids[i], i + 1);
        EXPECT_EQ(take(descriptions[i]), expectedDescriptions[i]);
        EXPECT_EQ(types[i], expectedTypes[i]);
    }
    ::CoTaskMemFree(ids);
    ::CoTaskMemFree(descriptions);
    ::CoTaskMemFree(types);

    // A branch has none; an empty or unknown id fails.
    for (auto [id, expected] : {std::pair<const wchar_t*, HRESULT>{L"Pump1", S_OK},
                                {L"", OPC_E_INVALIDITEMID},
                                {L"Pump1.Nope", OPC_E_UNKNOWNITEMID}}) {
        // The out parameters start with rubbish on each round; the zero and the null expected
        // afterwards can then only come from the call. Nothing is freed here, because there are no
        // arrays to receive, even for the branch that answers S_OK.
        count = 9;
        ids = reinterpret_cast<DWORD*>(1);
        EXPECT_EQ(p->QueryAvailableProperties(const_cast<LPWSTR>(id), &count, &ids, &descriptions, &types), expected);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(ids, nullptr);
    }

    // Values of every id, and of ids that no leaf has.
    DWORD wanted[] = {1, 2, 3, 4, 5, 6, 7, 0, 100};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE because three of the nine ids fail, while the other six still deliver their values.
    ASSERT_EQ(p->GetItemProperties(const_cast<LPWSTR>(L"Pump1.Speed"), 9, wanted, &values, &errors), S_FALSE);
    EXPECT_EQ(values[0].vt, VT_I2);
    // Property 1 has type VT_I2 and its value is itself a type code: the number of VT_I4, which is
    // 3. Thus vt and iVal differ on purpose.
    EXPECT_EQ(values[0].iVal, VT_I4);
    EXPECT_EQ(values[1].vt, VT_I4);
    EXPECT_EQ(values[1].lVal, 1450);
    EXPECT_EQ(values[2].vt, VT_I2);
    // 192 is 0xC0, the quality "good".
    EXPECT_EQ(values[2].iVal, 192);
    EXPECT_EQ(values[3].vt, VT_DATE);
    // A VT_DATE counts days from the end of 1899, so 40000 falls in 2009. A zero or unset time
    // would stay far below.
    EXPECT_GT(values[3].date, 40000.0) << "a date of this century";
    EXPECT_EQ(values[4].vt, VT_I4);
    EXPECT_EQ(values[4].lVal, OPC_READABLE);
    EXPECT_EQ(values[5].vt, VT_R4);
    EXPECT_EQ(values[5].fltVal, 0.0f);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(errors[i], S_OK) << i;
    // Positions 6 to 8 hold the ids 7, 0 and 100. Each failed one still has a VARIANT in the
    // array, and it must be empty.
    for (int i = 6; i < 9; ++i) {
        EXPECT_EQ(errors[i], OPC_E_INVALID_PID) << wanted[i];
        EXPECT_EQ(values[i].vt, VT_EMPTY);
    }
    for (int i = 0; i < 9; ++i)
        ::VariantClear(&values[i]);
    ::CoTaskMemFree(values);
    ::CoTaskMemFree(errors);

    for (auto [id, expected] : {std::pair<const wchar_t*, HRESULT>{L"Pump1", OPC_E_UNKNOWNITEMID},
                                {L"", OPC_E_INVALIDITEMID},
                                {L"Nope", OPC_E_UNKNOWNITEMID}}) {
        // Again a bogus start value, to show that a failing call sets the pointer to null. A
        // branch is an unknown item here, although QueryAvailableProperties accepts it with an
        // empty list.
        values = reinterpret_cast<VARIANT*>(1);
        EXPECT_EQ(p->GetItemProperties(const_cast<LPWSTR>(id), 1, wanted, &values, &errors), expected);
        EXPECT_EQ(values, nullptr);
        EXPECT_EQ(errors, nullptr);
    }

    // No property is an item of its own.
    DWORD lookup[] = {1, 2, 9};
    LPWSTR* newIds = nullptr;
    // All three ids fail, yet the call itself succeeds with S_FALSE, so both arrays exist and have
    // to be freed. For the branch below the call fails outright.
    ASSERT_EQ(p->LookupItemIDs(const_cast<LPWSTR>(L"Pump1.Speed"), 3, lookup, &newIds, &errors), S_FALSE);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(newIds[i], nullptr);
        EXPECT_EQ(errors[i], OPC_E_INVALID_PID);
    }
    ::CoTaskMemFree(newIds);
    ::CoTaskMemFree(errors);
    EXPECT_EQ(p->LookupItemIDs(const_cast<LPWSTR>(L"Pump1"), 1, lookup, &newIds, &errors), OPC_E_UNKNOWNITEMID);
}

// Ambient measures degrees Celsius from -40 to 85.
TEST_P(ItemProperty, engineeringUnitsAndRangeOfAScaledItem)
{
    auto p = as<IOPCItemProperties>();
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(p->QueryAvailableProperties(const_cast<LPWSTR>(L"Ambient"), &count, &ids, &descriptions, &types),
              S_OK);
    ASSERT_EQ(count, 9u);
    // The list jumps from 100 to 102: there is no 101. The request below asks for it as its last
    // id to get one error among three values.
    EXPECT_EQ((std::vector<DWORD>(ids, ids + count)), (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 100, 102, 103}));
    EXPECT_EQ(take(descriptions[6]), L"EU Units");
    EXPECT_EQ(take(descriptions[7]), L"High EU");
    EXPECT_EQ(take(descriptions[8]), L"Low EU");
    // Only the first six strings are freed by hand. The other three went through take, and freeing
    // them again would release a block twice.
    for (DWORD i = 0; i < 6; ++i)
        ::CoTaskMemFree(descriptions[i]);
    EXPECT_EQ(types[6], VT_BSTR);
    EXPECT_EQ(types[7], VT_R8);
    ::CoTaskMemFree(ids);
    ::CoTaskMemFree(descriptions);
    ::CoTaskMemFree(types);

    DWORD wanted[] = {100, 102, 103, 101};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(p->GetItemProperties(const_cast<LPWSTR>(L"Ambient"), 4, wanted, &values, &errors), S_FALSE);
    ASSERT_EQ(values[0].vt, VT_BSTR);
    // The escape is the degree sign, written so that the test does not depend on the encoding of
    // the source.
    EXPECT_STREQ(values[0].bstrVal, L"\u00B0C");
    EXPECT_EQ(values[1].vt, VT_R8);
    EXPECT_EQ(values[1].dblVal, 85);
    EXPECT_EQ(values[2].dblVal, -40);
    // Comparing whole vectors checks the order as well: only the last position, id 101, may fail.
    EXPECT_EQ((std::vector<HRESULT>(errors, errors + 4)), (std::vector<HRESULT>{S_OK, S_OK, S_OK, OPC_E_INVALID_PID}));
    for (int i = 0; i < 4; ++i)
        ::VariantClear(&values[i]);
    ::CoTaskMemFree(values);
    ::CoTaskMemFree(errors);

    // Through IOPCBrowse, with and without values; an item without units has none of these.
    auto b = as<IOPCBrowse>();
    LPWSTR items[] = {const_cast<LPWSTR>(L"Ambient"), const_cast<LPWSTR>(L"Pump1.Speed")};
    // A property count of 0 asks for all properties of each item. The array is never read as a
    // list then and merely provides a pointer that is not null.
    DWORD none[1] = {0};
    OPCITEMPROPERTIES* records = nullptr;
    ASSERT_EQ(b->GetProperties(2, items, TRUE, 0, none, &records), S_OK);
    const ItemProperties level = takeProperties(records[0]);
    const ItemProperties speed = takeProperties(records[1]);
    ::CoTaskMemFree(records);
    ASSERT_EQ(level.properties.size(), 9u);
    EXPECT_EQ(level.properties[6].value.vt, VT_BSTR);
    EXPECT_EQ(level.properties[8].value.dblVal, -40);
    EXPECT_EQ(speed.properties.size(), 6u);
    // `items + 1` is Pump1.Speed, and the count of 3 cuts `wanted` off before 101. Speed has
    // neither units nor a range, so all three ids fail, but the call still returns a record.
    ASSERT_EQ(b->GetProperties(1, items + 1, TRUE, 3, wanted, &records), S_FALSE);
    const ItemProperties asked = takeProperties(records[0]);
    ::CoTaskMemFree(records);
    for (const auto& property : asked.properties)
        EXPECT_EQ(property.hr, OPC_E_INVALID_PID);
}

TEST_P(ItemProperty, getPropertiesOfSeveralItemsAtOnce)
{
    auto b = as<IOPCBrowse>();
    LPWSTR ids[] = {const_cast<LPWSTR>(L"Pump1.Speed"), const_cast<LPWSTR>(L""), const_cast<LPWSTR>(L"Nope"),
                    const_cast<LPWSTR>(L"Pump1.Status")};
    DWORD wanted[] = {2, 9};
    OPCITEMPROPERTIES* records = nullptr;
    // Two good ids stand around an empty and an unknown one. Each fails in its own record, and the
    // records stay in the order of the request.
    ASSERT_EQ(b->GetProperties(4, ids, TRUE, 2, wanted, &records), S_FALSE);
    ItemProperties speed = takeProperties(records[0]);
    // The record has a result of its own: property 2 succeeds and property 9 does not, which makes
    // it S_FALSE and not an error.
    EXPECT_EQ(speed.hr, S_FALSE);
    ASSERT_EQ(speed.properties.size(), 2u);
    EXPECT_EQ(speed.properties[0].id, 2u);
    // The value property carries the id of the leaf here, whereas LookupItemIDs answers
    // OPC_E_INVALID_PID for the same property.
    EXPECT_EQ(speed.properties[0].itemId, L"Pump1.Speed");
    EXPECT_EQ(speed.properties[0].value.vt, VT_I4);
    EXPECT_EQ(speed.properties[0].value.lVal, 1450);
    EXPECT_EQ(speed.properties[1].hr, OPC_E_INVALID_PID);
    EXPECT_EQ(takeProperties(records[1]).hr, OPC_E_INVALIDITEMID);
    EXPECT_EQ(takeProperties(records[2]).hr, OPC_E_UNKNOWNITEMID);
    ItemProperties status = takeProperties(records[3]);
    ASSERT_EQ(status.properties.size(), 2u);
    ASSERT_EQ(status.properties[0].value.vt, VT_BSTR);
    EXPECT_STREQ(status.properties[0].value.bstrVal, L"running");
    ::CoTaskMemFree(records);

    // All properties, without values.
    DWORD none[1] = {0};
    // Only ids[0] is used, as the item count is 1. With FALSE for the values, description and type
    // are still filled in, but the value stays VT_EMPTY.
    ASSERT_EQ(b->GetProperties(1, ids, FALSE, 0, none, &records), S_OK);
    speed = takeProperties(records[0]);
    ::CoTaskMemFree(records);
    ASSERT_EQ(speed.properties.size(), 6u);
    EXPECT_EQ(speed.properties[3].description, L"Item Timestamp");
    EXPECT_EQ(speed.properties[3].type, VT_DATE);
    EXPECT_EQ(speed.properties[3].value.vt, VT_EMPTY);
}

TEST_P(ItemIO, readsFreshStaleUnknownAndUnreadableItems)
{
    auto io = as<IOPCItemIO>();
    // Taken before the read to tell two kinds of time apart: one stored earlier is at or before
    // this moment, one set by the read is at or after it.
    const std::uint64_t before = nowTicks();
    ReadResult r = read(*io.get(), {L"Pump1.Pressure", L"Pump1.Stale", L"Nope", L"Pump1", L"Pump1.Hidden", L""}, 0);
    EXPECT_EQ(r.hr, S_FALSE);
    ASSERT_EQ(r.entries.size(), 6u);
    // This reference and `stale` below point into r.entries. They must not be used after r is
    // assigned again further down.
    const ReadEntry& fresh = r.entries[0];
    EXPECT_EQ(fresh.hr, S_OK);
    // The type is asserted before the value is looked at, because a VARIANT is a union and the
    // wrong member would yield meaningless bits.
    ASSERT_EQ(fresh.value.vt, VT_R4);
    EXPECT_EQ(fresh.value.fltVal, 1.5f);
    EXPECT_EQ(fresh.quality, OPC_QUALITY_GOOD);
    EXPECT_LE(ticks(fresh.time), before) << "the time of the last store";
    // The lower bound of ten minutes catches a time that was never set: a zero FILETIME would pass
    // the upper check.
    EXPECT_GT(ticks(fresh.time), before - 600 * second);
    // The stale leaf keeps its value; it turns uncertain and its time moves to the read.
    const ReadEntry& stale = r.entries[1];
    EXPECT_EQ(stale.hr, S_OK);
    ASSERT_EQ(stale.value.vt, VT_I4);
    EXPECT_EQ(stale.value.lVal, 7);
    EXPECT_EQ(stale.quality, OPC_QUALITY_UNCERTAIN);
    EXPECT_GE(ticks(stale.time), before);
    // Entries 2 to 5 are Nope, the branch Pump1, Pump1.Hidden and the empty id. Only Hidden, at
    // index 4, exists as a leaf and is refused for its rights; the rest are invalid ids. None may
    // carry a value, quality or time.
    for (int i = 2; i < 6; ++i) {
        const ReadEntry& e = r.entries[i];
        EXPECT_EQ(e.hr, i == 4 ? OPC_E_BADRIGHTS : OPC_E_INVALIDITEMID) << i;
        EXPECT_EQ(e.value.vt, VT_EMPTY);
        EXPECT_EQ(e.quality, 0);
        EXPECT_EQ(ticks(e.time), 0u);
    }

    // A max age asks for nothing the leaf does not have.
    r = read(*io.get(), {L"Pump1.Speed", L"Pump1.Status"}, 0xFFFFFFFF);
    EXPECT_EQ(r.hr, S_OK);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].value.lVal, 1450);
    ASSERT_EQ(r.entries[1].value.vt, VT_BSTR);
    EXPECT_STREQ(r.entries[1].value.bstrVal, L"running");

    LPCWSTR one[] = {L"Pump1.Speed"};
    DWORD age[] = {0};
    // Called without the helper, since read() starts with null pointers and could not show that
    // the call resets them.
    VARIANT* values = reinterpret_cast<VARIANT*>(1);
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(io->Read(0, one, age, &values, &qualities, &times, &errors), E_INVALIDARG);
    EXPECT_EQ(values, nullptr);
}

// One row of the write test. The row owns its value and has to outlive the call that sends it.
struct WriteCase {
    const wchar_t* id;
    fxl::os::win32::com::Variant value;
    HRESULT expected;
};

TEST_P(ItemIO, writesConvertToTheLeafTypeAndRefuseWhatCannotBeStored)
{
    using fxl::os::win32::com::Variant;
    auto io = as<IOPCItemIO>();
    auto i4 = [](std::int32_t n) {
        Variant v;
        v = n;
        return v;
    };
    Variant letters;
    letters.vt = VT_BSTR;
    letters.bstrVal = ::SysAllocString(L"abc");
    // The order matters: index 5, Boiler.Level, gets a quality and a time below, and index 0 is
    // written once more at the end. The refusals differ in cause: "abc" is no number for the VT_I4
    // leaf, and 300 lies beyond the 127 that VT_I1 can hold.
    const WriteCase cases[] = {
        {L"Pump1.Pressure", i4(12), S_OK},
        {L"Pump1.Speed", i4(5), OPC_E_BADRIGHTS},
        {L"Pump1.Stale", letters, DISP_E_TYPEMISMATCH},
        {L"Pump1.Status", Variant(), OPC_E_BADTYPE},
        {L"Boiler.Burner.Flame", i4(300), DISP_E_OVERFLOW},
        {L"Boiler.Level", i4(3), S_OK},
        {L"Nope", i4(1), OPC_E_INVALIDITEMID},
        {L"Boiler", i4(1), OPC_E_INVALIDITEMID},
    };
    std::vector<LPCWSTR> ids;
    std::vector<OPCITEMVQT> vqts;
    for (const WriteCase& c : cases) {
        ids.push_back(c.id);
        OPCITEMVQT vqt{};
        // A plain VARIANT is copied bit by bit, so a string still belongs to `cases`. That is why
        // the elements of vqts are not cleared.
        vqt.vDataValue = c.value;
        vqts.push_back(vqt);
    }
    // Boiler.Level with its own quality and time.
    FILETIME given{};
    ::GetSystemTimeAsFileTime(&given);
    // The detour over ULARGE_INTEGER allows 64-bit arithmetic on the two halves, with the borrow
    // handled.
    ULARGE_INTEGER t{{given.dwLowDateTime, given.dwHighDateTime}};
    // One day back, 86400 * 10'000'000 = 864'000'000'000 units. Such a time cannot be mistaken for
    // one that the server set during the write.
    t.QuadPart -= 86400 * second;
    given = {t.LowPart, t.HighPart};
    vqts[5].bQualitySpecified = TRUE;
    // Zero is the quality "bad", different from the "good" that a write without a quality leaves,
    // as Pump1.Pressure shows below.
    vqts[5].wQuality = 0;
    vqts[5].bTimeStampSpecified = TRUE;
    vqts[5].ftTimeStamp = given;

    HRESULT* errors = nullptr;
    const std::uint64_t before = nowTicks();
    // S_FALSE: the refused items do not keep the others in the same batch from being written.
    ASSERT_EQ(io->WriteVQT(static_cast<DWORD>(ids.size()), ids.data(), vqts.data(), &errors), S_FALSE);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(errors[i], cases[i].expected) << testing::PrintToString(std::wstring(cases[i].id));
    ::CoTaskMemFree(errors);

    // The read has its own order, so the indexes below do not match those of `cases`: Flame is 2,
    // Level is 3 and Status is 4.
    const ReadResult r = read(*io.get(), {L"Pump1.Pressure", L"Pump1.Stale", L"Boiler.Burner.Flame", L"Boiler.Level",
                                          L"Pump1.Status"});
    ASSERT_EQ(r.entries.size(), 5u);
    ASSERT_EQ(r.entries[0].value.vt, VT_R4);
    EXPECT_EQ(r.entries[0].value.fltVal, 12.0f);
    EXPECT_EQ(r.entries[0].quality, OPC_QUALITY_GOOD);
    // Without a given time the leaf gets the time of the write, so it cannot lie before `before`.
    EXPECT_GE(ticks(r.entries[0].time), before);
    EXPECT_EQ(r.entries[1].value.lVal, 7) << "a failed conversion leaves the leaf as it was";
    ASSERT_EQ(r.entries[2].value.vt, VT_I1);
    // The overflow must leave no trace. Had 300 been cut to a byte, this would be 44.
    EXPECT_EQ(r.entries[2].value.cVal, 0);
    ASSERT_EQ(r.entries[3].value.vt, VT_R8);
    EXPECT_EQ(r.entries[3].value.dblVal, 3.0);
    EXPECT_EQ(r.entries[3].quality, 0);
    // The given time has to come back to the last unit, not rounded.
    EXPECT_EQ(ticks(r.entries[3].time), ticks(given));
    ASSERT_EQ(r.entries[4].value.vt, VT_BSTR);
    EXPECT_STREQ(r.entries[4].value.bstrVal, L"running");

    // Only items that can be written: S_OK.
    ASSERT_EQ(io->WriteVQT(1, ids.data(), vqts.data(), &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    ::CoTaskMemFree(errors);
    errors = reinterpret_cast<HRESULT*>(1);
    // A count of 0 is refused even with valid arrays, and the bogus error pointer is reset to
    // null.
    EXPECT_EQ(io->WriteVQT(0, ids.data(), vqts.data(), &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
}

// The empty prefix leaves the suite names as they are, and whereName names each variant after
// where the server runs.
INSTANTIATE_TEST_SUITE_P(, ItemProperty, testing::Values(Where::inProcess, Where::acrossProcesses), whereName);
INSTANTIATE_TEST_SUITE_P(, ItemIO, testing::Values(Where::inProcess, Where::acrossProcesses), whereName);

} // namespace
} // namespace browsetest
