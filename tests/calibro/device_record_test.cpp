/*
 * Checks the settings record of the calibration program: its defaults, its file form, and the text
 * and list conversions for its fields. The load tests build a record with known values, close it
 * so that its headers carry size, type and checksum, turn it into bytes, damage or shorten those
 * bytes, and load them onto a start record. A structure that passes replaces what the start record
 * held, and one that fails leaves it as it was, so expectations are always stated against both
 * records. The later tests are tables of text or number against expected value and need no record.
 */
#include "calibro/device_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using calibro::ChannelSettings;
using calibro::DeviceRecord;
using calibro::DeviceSettings;

// Fills the record with 0x5A before setDefaults runs, so a byte that setDefaults leaves unwritten,
// padding included, shows up as 0x5A instead of passing as an accidental zero.
DeviceRecord defaults()
{
    DeviceRecord r;
    std::memset(static_cast<void*>(&r), 0x5A, sizeof r);
    r.setDefaults();
    return r;
}

// A record whose every field differs from its default.
DeviceRecord filled()
{
    // Starts from defaults() so that padding and text tails have known contents; the tests compare
    // records byte by byte.
    DeviceRecord r = defaults();
    r.device.masterDeviceType = 1;
    // Lies above the signed 64-bit range, so a load that went through a signed or narrower number
    // would show.
    r.device.masterDeviceSerNum = 0xFEDCBA9876543210ull;
    r.device.deviceType = 2;
    r.device.deviceSerNum = 123456789012345ull;
    calibro::storeText(r.device.deviceName, "Pressure 7");
    r.device.deviceAddress = 246;
    r.channel.freq = 50.0f;
    calibro::storeText(r.channel.measure, "kPa");
    calibro::storeText(r.channel.channelName, "Inlet");
    r.channel.reserved0 = 7.5f;
    r.channel.maxLevel = 1000.0f;
    r.channel.reference = 250.5f;
    r.channel.reserved1 = -7.5f;
    r.channel.resolution = 0.25f;
    r.channel.dataAddress = 40001;
    r.channel.commandReadData = 1;
    r.channel.dataType = 2;
    r.channel.multiplicator = 2.5f;
    r.channel.addicator = -1.25f;
    r.channel.liveTime = 30.0f;
    return r;
}

// Copies the file form into a vector, so that a test can lengthen it, cut it or change single
// bytes.
std::vector<std::byte> bytesOf(const DeviceRecord& r)
{
    const auto a = calibro::fileBytes(r);
    return {a.begin(), a.end()};
}

// Compares every byte, so headers, padding and the text after the first zero count as well as the
// named fields.
bool same(const DeviceSettings& a, const DeviceSettings& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same(const ChannelSettings& a, const ChannelSettings& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Loads onto a copy of `start` and returns it. What the file does not supply therefore still holds
// the value of `start`, which is how the tests tell a kept field from a read one.
DeviceRecord loaded(const std::vector<std::byte>& file, DeviceRecord start = defaults())
{
    calibro::takeFileBytes(start, file);
    return start;
}

TEST(DeviceRecordDefaults, holdTheDefaultValuesAndZeroEverywhereElse)
{
    const DeviceRecord r = defaults();
    EXPECT_EQ(r.device.masterDeviceType, 0);
    EXPECT_EQ(r.device.masterDeviceSerNum, 0u);
    EXPECT_EQ(r.device.deviceType, 0);
    EXPECT_EQ(r.device.deviceSerNum, 0u);
    EXPECT_EQ(calibro::textOf(r.device.deviceName), "Device name");
    EXPECT_EQ(r.device.deviceAddress, 3);
    EXPECT_EQ(r.channel.freq, 1.0f);
    EXPECT_EQ(calibro::textOf(r.channel.measure), "mV");
    EXPECT_EQ(calibro::textOf(r.channel.channelName), "Channel name");
    // The bit pattern is that of 0.001f. Comparing bits leaves no room for a neighbouring float.
    for (float v : {r.channel.reserved0, r.channel.maxLevel, r.channel.reference, r.channel.reserved1,
                    r.channel.resolution})
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0x3A83126Fu);
    EXPECT_EQ(r.channel.dataAddress, 0u);
    EXPECT_EQ(r.channel.commandReadData, 0);
    EXPECT_EQ(r.channel.dataType, 0);
    EXPECT_EQ(r.channel.multiplicator, 1.0f);
    // A plain comparison would also accept -0.0, which equals 0.0 but has its sign bit set.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.channel.addicator), 0u);
    EXPECT_EQ(r.channel.liveTime, 5.0f);

    // Everything that is not a field with a default: header, padding, reserved, text tails.
    const auto b = bytesOf(r);
    // Offsets count from the start of the file, where the channel structure begins at 152. Ranges
    // exclude their end.
    const auto zero = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            EXPECT_EQ(b[i], std::byte{0}) << "file offset " << i;
    };
    zero(0, 40);
    // Bytes 44 to 47 and 60 to 63 are the gaps that align the two 64-bit serial numbers to offsets
    // 48 and 64.
    zero(44, 48);
    zero(60, 64);
    // The name field starts at 72 and "Device name" takes 11 bytes, so its 64 bytes must be zero
    // from 83 up to 136. The two channel texts below follow the same sum: 196 + 2 for "mV" and 260
    // + 12 for "Channel name".
    zero(72 + 11, 136);
    zero(137, 152);
    zero(152, 192);
    zero(196 + 2, 260);
    zero(260 + 12, 324);
    zero(344, 356);
    zero(368, 376);
}

TEST(DeviceRecordClose, setsSizesAndTypesAndMakesBothStructuresValid)
{
    DeviceRecord r = filled();
    // Wrong size and type values go in first, to show that closing overwrites them and does not
    // rely on what the caller left there.
    r.device.header.size = 1;
    r.channel.header.type = 7;
    // closedRecord works on a copy, so `r` stays as the unclosed record for the comparisons below.
    const DeviceRecord c = calibro::closedRecord(r);
    EXPECT_EQ(c.device.header.size, 152u);
    EXPECT_EQ(c.device.header.type, 65615u);
    EXPECT_EQ(c.channel.header.size, 224u);
    EXPECT_EQ(c.channel.header.type, 65616u);
    EXPECT_EQ(ktIsStructureValid(&c.device.header), ktOk);
    EXPECT_EQ(ktIsStructureValid(&c.channel.header), ktOk);
    // Only the headers change.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&c.device) + 40,
                          reinterpret_cast<const char*>(&r.device) + 40, 152 - 40), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&c.channel) + 40,
                          reinterpret_cast<const char*>(&r.channel) + 40, 224 - 40), 0);
}

TEST(DeviceRecordLoad, aWholeValidFileGivesBackEveryByte)
{
    const DeviceRecord saved = calibro::closedRecord(filled());
    const DeviceRecord r = loaded(bytesOf(saved));
    EXPECT_TRUE(same(r.device, saved.device));
    EXPECT_TRUE(same(r.channel, saved.channel));

    // Bytes after the two structures are not read.
    auto longer = bytesOf(saved);
    // The two structures take 152 + 224 = 376 bytes, so 124 bytes of 0x77 follow them.
    longer.resize(500, std::byte{0x77});
    const DeviceRecord l = loaded(longer);
    EXPECT_TRUE(same(l.device, saved.device));
    EXPECT_TRUE(same(l.channel, saved.channel));
}

// A second structure as an older writer stored it: `size` bytes, closed over them.
std::vector<std::byte> fileWithShortChannel(const DeviceRecord& closed, std::uint32_t size)
{
    // The local copy keeps its full length while only its first `size` bytes are closed and
    // stored. `size` must therefore cover the header and must not exceed the channel structure.
    ChannelSettings channel = closed.channel;
    channel.header.size = size;
    // Closing comes after the new size is set, because the checksum covers as many bytes as the
    // size field states.
    ktCloseStructure(&channel.header);
    std::vector<std::byte> file(152 + size);
    std::memcpy(file.data(), &closed.device, 152);
    std::memcpy(file.data() + 152, &channel, size);
    return file;
}

TEST(DeviceRecordLoad, aShortSecondStructureGivesTheFieldsItHoldsWholeAndKeepsTheRest)
{
    const DeviceRecord saved = calibro::closedRecord(filled());
    const DeviceRecord start = defaults();

    // 204 bytes end exactly behind dataType, so the three fields after it must come from `start`.
    const DeviceRecord r = loaded(fileWithShortChannel(saved, 204), start);
    EXPECT_TRUE(same(r.device, saved.device));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&r.channel) + 40,
                          reinterpret_cast<const char*>(&saved.channel) + 40, 204 - 40), 0);
    EXPECT_EQ(r.channel.multiplicator, 1.0f);
    EXPECT_EQ(r.channel.addicator, 0.0f);
    EXPECT_EQ(r.channel.liveTime, 5.0f);
    // The header of the short structure is not taken over: its size of 204 would be wrong for the
    // full structure in memory.
    EXPECT_EQ(std::memcmp(&r.channel.header, &start.channel.header, sizeof r.channel.header), 0);

    // 100 bytes hold freq whole but cut measure: measure keeps its default.
    const DeviceRecord s = loaded(fileWithShortChannel(saved, 100), start);
    EXPECT_EQ(s.channel.freq, 50.0f);
    EXPECT_EQ(calibro::textOf(s.channel.measure), "mV");
    EXPECT_EQ(calibro::textOf(s.channel.channelName), "Channel name");
    EXPECT_EQ(s.channel.dataType, 0);

    // 222 bytes: everything up to dataType, liveTime is cut and not taken either.
    const DeviceRecord t = loaded(fileWithShortChannel(saved, 222), start);
    EXPECT_EQ(t.channel.dataType, 2);
    EXPECT_EQ(t.channel.multiplicator, 1.0f);
    EXPECT_EQ(t.channel.liveTime, 5.0f);
}

TEST(DeviceRecordLoad, anInvalidStructureKeepsWhatTheRecordHeldAndTheOtherIsStillRead)
{
    const DeviceRecord saved = calibro::closedRecord(filled());
    const auto good = bytesOf(saved);

    // Changes one byte without closing again, so the stored checksum no longer fits the contents.
    const auto changed = [&](std::size_t offset, std::byte value) {
        auto b = good;
        b[offset] = value;
        return b;
    };
    // Closes the structure again after giving it the wrong type, so its checksum is right and the
    // type alone is the reason for refusing it.
    const auto wrongType = [&](std::size_t at, std::uint32_t type, std::uint32_t size) {
        auto b = good;
        DeviceRecord r = saved;
        KorvexHeader* h = at == 0 ? &r.device.header : &r.channel.header;
        h->type = type;
        h->size = size;
        ktCloseStructure(h);
        // The header is the first member, so copying from its address copies the whole structure.
        std::memcpy(b.data() + at, h, size);
        return b;
    };
    // The cases with a damaged first structure still expect the channel to be read. The second
    // structure is thus looked for at offset 152 whatever the first header says, even when its
    // size field reads 153.
    const struct {
        const char* what;
        std::vector<std::byte> file;
        bool deviceRead;
        bool channelRead;
    } cases[] = {
        {"first structure of the channel type", wrongType(0, 65616, 152), false, true},
        {"second structure of the device type", wrongType(152, 65615, 224), true, false},
        {"first header changed after saving", changed(20, std::byte{1}), false, true},
        {"second header changed after saving", changed(152 + 8, std::byte{0}), true, false},
        {"device address changed after saving", changed(136, std::byte{9}), false, true},
        {"liveTime changed after saving", changed(152 + 214, std::byte{1}), true, false},
        {"first size field too large", changed(0, std::byte{153}), false, true},
        {"second size field too large", changed(152, std::byte{225}), true, false},
        {"only the first structure", {good.begin(), good.begin() + 152}, true, false},
        {"second structure cut inside its header", {good.begin(), good.begin() + 152 + 30}, true, false},
        {"second structure cut, its size says 224", {good.begin(), good.begin() + 152 + 210}, true, false},
        {"shorter than the first structure", {good.begin(), good.begin() + 151}, false, false},
        {"empty", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both from a fresh record and onto one that holds other values (reload after saving).
        for (const DeviceRecord& start : {defaults(), calibro::closedRecord(defaults())}) {
            const DeviceRecord r = loaded(c.file, start);
            EXPECT_TRUE(same(r.device, c.deviceRead ? saved.device : start.device));
            EXPECT_TRUE(same(r.channel, c.channelRead ? saved.channel : start.channel));
        }
    }
}

TEST(DeviceRecordLoad, aFileShorterThanTheFirstStructureIsIgnoredEvenWhenItsHeaderWouldPass)
{
    DeviceRecord small = filled();
    // The checksum over these 100 bytes is right, so the length of the file is what rules it out:
    // fewer than 152 bytes give neither structure.
    small.device.header.size = 100;
    small.device.header.type = 65615;
    ktCloseStructure(&small.device.header);
    std::vector<std::byte> file(100);
    std::memcpy(file.data(), &small.device, 100);
    const DeviceRecord r = loaded(file);
    EXPECT_TRUE(same(r.device, defaults().device));
    EXPECT_TRUE(same(r.channel, defaults().channel));
}

TEST(DeviceRecordLoad, aSmallerFirstStructureThatIsValidReplacesTheWhole152Bytes)
{
    DeviceRecord saved = calibro::closedRecord(filled());
    // The checksum ends at byte 72, yet the name and address behind it must arrive from the file
    // as well.
    saved.device.header.size = 72; // covers the serial numbers, not the name
    ktCloseStructure(&saved.device.header);
    const DeviceRecord r = loaded(bytesOf(saved));
    EXPECT_TRUE(same(r.device, saved.device));
}

TEST(SerialNumberText, isShownUnsignedAndTakenAsFarAsTheNumberGoes)
{
    // A minus sign takes the value through the signed range: "-1" becomes the unsigned number with
    // all bits set, and anything below the lowest signed value stops at 0x8000000000000000.
    // Without the sign the limit is the unsigned maximum. Leading blanks are skipped, but a sign
    // must touch its first digit, so "- 5" gives 0.
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::uint64_t value;
    } cases[] = {
        {"12abc", 12},
        {"-1", all},
        {"  \t+42", 42},
        {"0042", 42},
        {"1 2", 1},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"9223372036854775807", 9223372036854775807ull},
        {"-9223372036854775808", 0x8000000000000000ull},
        {"-99999999999999999999", 0x8000000000000000ull},
        // What is shown for a value above the signed range reads back as that value.
        {"18446744073709551615", all},
        {"9223372036854775808", 9223372036854775808ull},
        {"99999999999999999999", all},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calibro::parseSerialNumber(c.text), c.value) << '"' << c.text << '"';

    EXPECT_EQ(calibro::formatSerialNumber(all), "18446744073709551615");
    EXPECT_EQ(calibro::formatSerialNumber(0), "0");
    // The last two values sit on either side of the signed limit, 2^63 - 1 and 2^63, where a
    // signed conversion on the way out or back would change the number.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{7}, all, all / 2, all / 2 + 1})
        EXPECT_EQ(calibro::parseSerialNumber(calibro::formatSerialNumber(v)), v);
}

// What Save refuses: a field whose text is not wholly a number of its kind.
TEST(NumberText, holdsANumberOnlyWhenTheWholeTextIsOne)
{
    // For serial numbers the accepted range runs from the lowest signed to the highest unsigned
    // 64-bit value, so one step beyond either end is refused although it is still a valid float. A
    // number that would round to infinity, such as 3.4028236e38, is not accepted as a float.
    const struct {
        const char* text;
        bool serial, real;
    } cases[] = {
        {"42", true, true},
        {"  +42 ", true, true},
        {"-1", true, true},
        {"18446744073709551615", true, true},
        {"18446744073709551616", false, true},
        {"-9223372036854775808", true, true},
        {"-9223372036854775809", false, true},
        {"2.5", false, true},
        {".25", false, true},
        {"+3.", false, true},
        {"1.5E-2", false, true},
        {"3.4028235e38", false, true},
        {"3.4028236e38", false, false},
        {"abc", false, false},
        {"12abc", false, false},
        {"2,5", false, false},
        {"1 2", false, false},
        {"1e", false, false},
        {"", false, false},
        {"   ", false, false},
        {"-", false, false},
        {"-.", false, false},
        {"inf", false, false},
        {"nan", false, false},
        {"0x10", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calibro::holdsSerialNumber(c.text), c.serial) << '"' << c.text << '"';
        EXPECT_EQ(calibro::holdsFloat(c.text), c.real) << '"' << c.text << '"';
    }
}

// Parsing stops at the first character that cannot continue a decimal number: "2,5" gives 2 at the
// comma, "0x10" gives 0 at the x, and "1e" gives 1 because an exponent needs digits.
TEST(FloatText, isShownWithSixDecimalsAndTakenAsFarAsADecimalNumberGoes)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Rounding tips over to infinity at about 3.40282357e38, so 3.40282356e38 still gives the
    // largest float and 3.4028236e38 does not. The exponents of 400 are beyond the range of a
    // double as well, and must still end in infinity or zero.
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"2,5", 2.0f},
        {"1,5", 1.0f},
        {"1e3", 1000.0f},
        {"2.5", 2.5f},
        {"  -0.5x", -0.5f},
        {"+3.", 3.0f},
        {".25", 0.25f},
        {"1e", 1.0f},
        {"1.5E-2", 0.015f},
        {"0.001", std::bit_cast<float>(0x3A83126Fu)},
        {"abc", 0.0f},
        {"", 0.0f},
        {"-.", 0.0f},
        {"-.e5", 0.0f},
        {"-0", -0.0f},
        {"inf", 0.0f},
        {"nan", 0.0f},
        {"0x10", 0.0f},
        // Within half a unit of the largest float: rounds to it, not to infinity.
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"-3.40282356e38", -std::numeric_limits<float>::max()},
        {"3.4028236e38", inf},
        {"1e39", inf},
        {"-1e39", -inf},
        {"1e400", inf},
        {"1e-50", 0.0f},
        {"1e-400", 0.0f},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         0.0f},
    };
    // Bit for bit: text that is no number gives +0.0, never -0.0 (shown as "-0.000000").
    for (const auto& c : cases)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(calibro::parseFloat(c.text)), std::bit_cast<std::uint32_t>(c.value))
            << '"' << c.text << '"';

    // The form is fixed, without an exponent. Values below half of the sixth decimal are shown as
    // zero, so 0.0000004 does not survive being shown and read back.
    const struct {
        float value;
        const char* text;
    } shown[] = {
        {0.001f, "0.001000"}, {1.0f, "1.000000"}, {-2.5f, "-2.500000"},
        {1e10f, "10000000000.000000"}, {0.0000004f, "0.000000"}, {0.0f, "0.000000"},
    };
    for (const auto& c : shown)
        EXPECT_EQ(calibro::formatFloat(c.value), c.text);
}

TEST(TextField, holdsAtMost63BytesAndReadsUpToTheFirstZero)
{
    calibro::TextField field;
    // Leaves no zero anywhere in the 64 bytes, so textOf has to stop at the end of the field by
    // itself.
    field.fill('x');
    EXPECT_EQ(calibro::textOf(field).size(), 64u) << "a field without a zero is read whole";

    const std::string longest(63, 'a');
    calibro::storeText(field, longest);
    EXPECT_EQ(calibro::textOf(field), longest);
    EXPECT_EQ(field[63], 0);

    calibro::storeText(field, "ab");
    EXPECT_EQ(calibro::textOf(field), "ab");
    // Storing a shorter text must clear the rest of the longer one, as the whole field goes into
    // the file.
    for (std::size_t i = 2; i < field.size(); ++i)
        EXPECT_EQ(field[i], 0);

    const calibro::TextField before = field;
    // 64 bytes would leave no room for the closing zero. The refusal must come before the first
    // byte is written, which the comparison with `before` checks.
    EXPECT_THROW(calibro::storeText(field, std::string(64, 'b')), std::length_error);
    EXPECT_EQ(field, before);
}

TEST(ListSelection, mapsStoredValuesToPositionsAndBack)
{
    // The second argument is the number of list entries. A stored value outside 0 to count - 1
    // gives -1, the Windows lists' value for no selection.
    EXPECT_EQ(calibro::selectionOfIndex(0, calibro::masterDeviceTypes.size()), 0);
    EXPECT_EQ(calibro::selectionOfIndex(2, calibro::deviceTypes.size()), 2);
    EXPECT_EQ(calibro::selectionOfIndex(3, calibro::deviceTypes.size()), -1);
    EXPECT_EQ(calibro::selectionOfIndex(-1, calibro::dataTypes.size()), -1);
    EXPECT_EQ(calibro::indexOfSelection(1), 1);
    EXPECT_EQ(calibro::indexOfSelection(-1), -1);

    // Addresses 1 to 246 stand at positions 0 to 245. Address 0 has no position and serves in the
    // other direction as the result for a selection outside the list.
    EXPECT_EQ(calibro::selectionOfDeviceAddress(0), -1);
    EXPECT_EQ(calibro::selectionOfDeviceAddress(1), 0);
    EXPECT_EQ(calibro::selectionOfDeviceAddress(3), 2);
    EXPECT_EQ(calibro::selectionOfDeviceAddress(246), 245);
    EXPECT_EQ(calibro::selectionOfDeviceAddress(247), -1);
    EXPECT_EQ(calibro::deviceAddressOfSelection(-1), 0);
    EXPECT_EQ(calibro::deviceAddressOfSelection(0), 1);
    EXPECT_EQ(calibro::deviceAddressOfSelection(245), 246);
    EXPECT_EQ(calibro::deviceAddressOfSelection(246), 0);
    EXPECT_EQ(calibro::deviceAddressText(0), L"1");
    EXPECT_EQ(calibro::deviceAddressText(245), L"246");

    EXPECT_EQ(calibro::dataTypes[1], L"float (CD AB)");
    EXPECT_EQ(calibro::readCommands[1], L"0x04");
}

TEST(DataAddressIndicator, truncatesTheShownValueIntoTheUnsignedRange)
{
    // The limits have to be applied before the conversion, since turning a float outside the
    // target range, or NaN, into an integer is undefined in C++. 4294967040 is the largest float
    // below 2^32, so it must pass unchanged while 5e9 is held at the maximum.
    const struct {
        float shown;
        std::uint32_t stored;
    } cases[] = {
        {12.7f, 12},
        {0.99f, 0},
        {40001.0f, 40001},
        {-3.5f, 0},
        {std::nanf(""), 0},
        {4294967040.0f, 4294967040u},
        {5e9f, 4294967295u},
        {std::numeric_limits<float>::infinity(), 4294967295u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calibro::dataAddressOfIndicator(c.shown), c.stored) << c.shown;
    EXPECT_EQ(calibro::dataAddressIndicatorValue(40001), 40001.0f);
}

} // namespace
