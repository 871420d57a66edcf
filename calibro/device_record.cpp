/*
 * Turns a device record into its file bytes and back, and its fields into texts and list positions
 * and back. For writing, closedRecord completes the headers in a copy and fileBytes lays the two
 * structures end to end; for reading, takeFileBytes checks each structure by itself before the
 * record takes anything from it. The number parsers give a value for whatever text they get, so
 * the holds functions are there to tell beforehand whether a text is a number in range.
 */
#include "calibro/device_record.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace calibro {

// The memset and memcpy over whole structures below are defined only for such types.
static_assert(std::is_trivially_copyable_v<DeviceRecord>);

namespace {

constexpr float thousandth = 0.001f;
static_assert(std::bit_cast<std::uint32_t>(thousandth) == 0x3A83126Fu);
// The largest float plus half a unit in its last place: from here on a double rounds to infinity.
constexpr double floatOverflow = 0x1.ffffffp127;
static_assert(floatOverflow > std::numeric_limits<float>::max());

// The text must fit the field and must not be a view of it: the field is cleared first, so that no
// tail of a longer earlier text remains.
void setText(TextField& field, std::string_view text)
{
    field.fill(0);
    std::memcpy(field.data(), text.data(), text.size());
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view skipSpace(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return s.substr(i);
}

// The decimal order of magnitude of a number that std::from_chars found out of range:
// positive when it overflows, negative when it underflows.
long long decimalExponent(std::string_view number)
{
    // Counts the integer digits from the first non-zero one, or else the zeros after the point as
    // negative, then adds the written exponent: "12.5e400" gives 2 + 400 = 402, "0.001e-400" gives
    // -2 - 400 = -402.
    long long exponent = 0;
    std::size_t i = 0;
    bool seenNonZero = false;
    for (; i < number.size() && isDigit(number[i]); ++i) {
        if (number[i] != '0')
            seenNonZero = true;
        if (seenNonZero)
            ++exponent;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && isDigit(number[i]); ++i) {
            if (seenNonZero)
                continue;
            if (number[i] != '0')
                seenNonZero = true;
            else
                --exponent;
        }
    }
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            negative = number[i++] == '-';
        long long e = 0;
        // The cap at each digit keeps a long exponent from overflowing e.
        for (; i < number.size() && isDigit(number[i]); ++i)
            e = std::min(e * 10 + (number[i] - '0'), 1'000'000'000LL);
        exponent += negative ? -e : e;
    }
    return exponent;
}

} // namespace

void DeviceRecord::setDefaults()
{
    // Must come first, as it also clears padding and reserved bytes, which go into the file. The
    // list indexes left at zero select the first entry of their lists.
    std::memset(static_cast<void*>(this), 0, sizeof *this);

    setText(device.deviceName, "Device name");
    device.deviceAddress = 3;

    channel.freq = 1.0f;
    setText(channel.measure, "mV");
    setText(channel.channelName, "Channel name");
    channel.reserved0 = thousandth;
    channel.maxLevel = thousandth;
    channel.reference = thousandth;
    channel.reserved1 = thousandth;
    channel.resolution = thousandth;
    channel.multiplicator = 1.0f;
    channel.addicator = 0.0f;
    channel.liveTime = 5.0f;
}

DeviceRecord closedRecord(const DeviceRecord& record)
{
    DeviceRecord closed = record;
    closed.device.header.size = deviceSettingsSize;
    closed.device.header.type = deviceSettingsType;
    closed.channel.header.size = channelSettingsSize;
    closed.channel.header.type = channelSettingsType;
    // ktCloseStructure gets nothing but the header, so size and type must be in place before the
    // call.
    ktCloseStructure(&closed.device.header);
    ktCloseStructure(&closed.channel.header);
    return closed;
}

std::array<std::byte, fileSize> fileBytes(const DeviceRecord& record)
{
    // Needs no initial value: the two copies, 152 and 224 bytes, fill all 376.
    std::array<std::byte, fileSize> bytes;
    std::memcpy(bytes.data(), &record.device, deviceSettingsSize);
    std::memcpy(bytes.data() + deviceSettingsSize, &record.channel, channelSettingsSize);
    return bytes;
}

void takeFileBytes(DeviceRecord& record, std::span<const std::byte> bytes)
{
    if (bytes.size() > fileSize)
        bytes = bytes.first(fileSize);

    // A first structure that the file does not hold whole fails, whatever its header says.
    if (bytes.size() >= deviceSettingsSize) {
        DeviceSettings device;
        std::memcpy(&device, bytes.data(), deviceSettingsSize);
        // The size comes from the file, so it is held to the local copy's 152 bytes before the
        // structure is validated by it.
        if (device.header.size <= deviceSettingsSize && device.header.type == deviceSettingsType &&
            ktIsStructureValid(&device.header) == ktOk)
            record.device = device;
    }

    const std::span<const std::byte> second =
        bytes.size() > deviceSettingsSize ? bytes.subspan(deviceSettingsSize) : std::span<const std::byte>{};
    // The bytes that the file does not hold stay zero, so that a checksum never covers chance.
    ChannelSettings channel;
    std::memset(static_cast<void*>(&channel), 0, sizeof channel);
    // Cannot overrun channel: bytes was cut to fileSize above, which leaves at most 224 here.
    if (!second.empty())
        std::memcpy(&channel, second.data(), second.size());
    if (second.size() < sizeof(KorvexHeader) || channel.header.size > channelSettingsSize ||
        channel.header.type != channelSettingsType || ktIsStructureValid(&channel.header) != ktOk)
        return;
    if (second.size() == channelSettingsSize) {
        record.channel = channel;
        return;
    }
    // A shorter structure gives the fields from freq to dataType that it holds whole.
    const auto take = [&](auto ChannelSettings::*field, std::size_t offset) {
        // A 260-byte file leaves 108 bytes here: measure ends at 44 + 64 = 108 and is taken,
        // channelName would end at 172 and keeps the record's value.
        if (offset + sizeof(channel.*field) <= second.size())
            record.channel.*field = channel.*field;
    };
    // The header is not taken, since closedRecord sets it anew. multiplicator, addicator and
    // liveTime keep the record's values even where the short structure holds them.
    take(&ChannelSettings::freq, offsetof(ChannelSettings, freq));
    take(&ChannelSettings::measure, offsetof(ChannelSettings, measure));
    take(&ChannelSettings::channelName, offsetof(ChannelSettings, channelName));
    take(&ChannelSettings::reserved0, offsetof(ChannelSettings, reserved0));
    take(&ChannelSettings::maxLevel, offsetof(ChannelSettings, maxLevel));
    take(&ChannelSettings::reference, offsetof(ChannelSettings, reference));
    take(&ChannelSettings::reserved1, offsetof(ChannelSettings, reserved1));
    take(&ChannelSettings::resolution, offsetof(ChannelSettings, resolution));
    take(&ChannelSettings::dataAddress, offsetof(ChannelSettings, dataAddress));
    take(&ChannelSettings::commandReadData, offsetof(ChannelSettings, commandReadData));
    take(&ChannelSettings::dataType, offsetof(ChannelSettings, dataType));
}

std::wstring deviceAddressText(int position)
{
    return std::to_wstring(position + 1);
}

// An index outside the list does not survive the way back: with 3 entries, 7 selects -1, which
// indexOfSelection stores as -1.
int selectionOfIndex(std::int32_t index, std::size_t count)
{
    return index >= 0 && static_cast<std::size_t>(index) < count ? index : -1;
}

std::int32_t indexOfSelection(int selection)
{
    return selection < 0 ? -1 : selection;
}

// Addresses 0 and 247 to 255 select nothing and come back from deviceAddressOfSelection as 0.
int selectionOfDeviceAddress(std::uint8_t address)
{
    return address >= 1 && address <= deviceAddressCount ? address - 1 : -1;
}

std::uint8_t deviceAddressOfSelection(int selection)
{
    return selection >= 0 && selection < deviceAddressCount ? static_cast<std::uint8_t>(selection + 1) : 0;
}

std::string formatSerialNumber(std::uint64_t value)
{
    return std::to_string(value);
}

// Reads one sign and the digits after it and ignores the rest; without digits the result is 0.
std::uint64_t parseSerialNumber(std::string_view ansi)
{
    std::string_view s = skipSpace(ansi);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = 0; i < s.size() && isDigit(s[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a digit 5 still fits and gives the maximum, while a 6 overflows. Later digits may
        // still change magnitude, but the flag alone then decides the result.
        if (magnitude > (max - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t minMagnitude = std::uint64_t{1} << 63;
    if (negative) {
        if (overflow || magnitude > minMagnitude)
            magnitude = minMagnitude;
        // Two's complement in unsigned arithmetic: "-1" gives all bits set, and anything below
        // -2^63 gives the bits of -2^63.
        return ~magnitude + 1;
    }
    return overflow ? max : magnitude;
}

namespace {

bool onlySpace(std::string_view s)
{
    return skipSpace(s).empty();
}

// std::from_chars accepts no plus sign, so the sign is taken off first; a second one then fails
// the digit tests of the callers.
std::string_view withoutSign(std::string_view s, bool& negative)
{
    negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
        s.remove_prefix(1);
    return s;
}

} // namespace

bool holdsSerialNumber(std::string_view ansi)
{
    bool negative = false;
    const std::string_view s = withoutSign(skipSpace(ansi), negative);
    std::size_t digits = 0;
    while (digits < s.size() && isDigit(s[digits]))
        ++digits;
    if (digits == 0 || !onlySpace(s.substr(digits)))
        return false;
    std::uint64_t magnitude = 0;
    // The range holds digits only, so the one error left is a value above 2^64 - 1.
    const auto [end, error] = std::from_chars(s.data(), s.data() + digits, magnitude);
    if (error != std::errc())
        return false;
    // The lowest negative number is -2^63; parseSerialNumber would clamp anything below it.
    return !negative || magnitude <= (std::uint64_t{1} << 63);
}

bool holdsFloat(std::string_view ansi)
{
    bool negative = false;
    const std::string_view s = withoutSign(skipSpace(ansi), negative);
    if (s.empty() || !(isDigit(s[0]) || s[0] == '.'))
        return false;
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // A number too small for a double is refused as well: "1e-400" fails here, although parseFloat
    // reads it as 0.
    if (error != std::errc() || std::fabs(value) >= floatOverflow)
        return false;
    return onlySpace(s.substr(static_cast<std::size_t>(end - s.data())));
}

std::string formatFloat(float value)
{
    // Ample room, so the result needs no error test: the largest float takes a sign, 39 digits,
    // the point and six decimals, 47 characters.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

float parseFloat(std::string_view ansi)
{
    std::string_view s = skipSpace(ansi);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // Only decimal digits and a point: no "inf", "nan" or hexadecimal forms.
    if (s.empty() || !(isDigit(s[0]) || s[0] == '.'))
        return 0.0f;
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // A sign and a point without digits are no number: +0.0, whatever the sign.
    if (error == std::errc::invalid_argument)
        return 0.0f;
    float result = 0.0f;
    // std::from_chars leaves value untouched when out of range, so the text itself must tell the
    // direction: "1e400" has the exponent 401 and gives infinity, "1e-400" has -399 and gives
    // zero.
    if (error == std::errc::result_out_of_range)
        result = decimalExponent(s.substr(0, static_cast<std::size_t>(end - s.data()))) > 0
                     ? std::numeric_limits<float>::infinity()
                     : 0.0f;
    else if (std::fabs(value) >= floatOverflow)
        result = std::numeric_limits<float>::infinity();
    else
        result = static_cast<float>(value);
    // Applied last, so that infinity and zero keep their sign too.
    return negative ? -result : result;
}

// The view points into the field and holds only while that lives unchanged. A field filled from a
// file may lack a closing zero; all 64 bytes are then text.
std::string_view textOf(const TextField& field)
{
    const void* zero = std::memchr(field.data(), 0, field.size());
    const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - field.data()) : field.size();
    return std::string_view(field.data(), n);
}

void storeText(TextField& field, std::string_view ansi)
{
    // Checked before the field is touched, so a throw leaves the old text; 63 bytes leave room for
    // a closing zero.
    if (ansi.size() > maxTextBytes)
        throw std::length_error("text field holds at most 63 bytes");
    setText(field, ansi);
}

float dataAddressIndicatorValue(std::uint32_t address)
{
    // A float holds every whole number only up to 16777216, so larger addresses may be rounded:
    // 16777217 shows as 16777216.
    return static_cast<float>(address);
}

std::uint32_t dataAddressOfIndicator(float value)
{
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (!(value > 0.0f))
        return 0;
    // 2^32 is the first float beyond the range, and converting it would be undefined. The address
    // 4294967295 is shown as exactly this value and so comes back whole.
    if (value >= 4294967296.0f)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

} // namespace calibro
