#pragma once
// The description of one external Modbus device as the maker's acquisition software reads it:
// two fixed structures, stored as they lie in memory (little-endian, every byte written),
// and the conversions of their fields to and from the texts of the window's controls.

#include "korvex/korvex_tools.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "the .cfg layout is little-endian");

namespace calibro {

// Zero-padded text in the ANSI code page: at most 63 bytes of text, then zeros.
using TextField = std::array<char, 64>;
inline constexpr std::size_t maxTextBytes = 63;

inline constexpr std::uint32_t deviceSettingsSize = 152;
inline constexpr std::uint32_t deviceSettingsType = 0x1004F;
inline constexpr std::uint32_t channelSettingsSize = 224;
inline constexpr std::uint32_t channelSettingsType = 0x10050;
inline constexpr std::size_t fileSize = deviceSettingsSize + channelSettingsSize;

struct DeviceSettings {
    KorvexHeader header;
    std::int32_t masterDeviceType;
    std::uint32_t padding0;
    std::uint64_t masterDeviceSerNum;
    std::int32_t deviceType;
    std::uint32_t padding1;
    std::uint64_t deviceSerNum;
    TextField deviceName;
    std::uint8_t deviceAddress;
    std::array<std::uint8_t, 15> reserved;
};

struct ChannelSettings {
    KorvexHeader header;
    float freq;
    TextField measure;
    TextField channelName;
    float reserved0;
    float maxLevel;
    float reference;
    float reserved1;
    float resolution;
    std::uint32_t dataAddress;
    std::int32_t commandReadData;
    std::int32_t dataType;
    float multiplicator;
    float addicator;
    float liveTime;
    std::array<std::uint8_t, 8> reserved2;
};

static_assert(sizeof(DeviceSettings) == deviceSettingsSize);
static_assert(offsetof(DeviceSettings, masterDeviceType) == 40);
static_assert(offsetof(DeviceSettings, padding0) == 44);
static_assert(offsetof(DeviceSettings, masterDeviceSerNum) == 48);
static_assert(offsetof(DeviceSettings, deviceType) == 56);
static_assert(offsetof(DeviceSettings, padding1) == 60);
static_assert(offsetof(DeviceSettings, deviceSerNum) == 64);
static_assert(offsetof(DeviceSettings, deviceName) == 72);
static_assert(offsetof(DeviceSettings, deviceAddress) == 136);
static_assert(offsetof(DeviceSettings, reserved) == 137);

static_assert(sizeof(ChannelSettings) == channelSettingsSize);
static_assert(offsetof(ChannelSettings, freq) == 40);
static_assert(offsetof(ChannelSettings, measure) == 44);
static_assert(offsetof(ChannelSettings, channelName) == 108);
static_assert(offsetof(ChannelSettings, reserved0) == 172);
static_assert(offsetof(ChannelSettings, maxLevel) == 176);
static_assert(offsetof(ChannelSettings, reference) == 180);
static_assert(offsetof(ChannelSettings, reserved1) == 184);
static_assert(offsetof(ChannelSettings, resolution) == 188);
static_assert(offsetof(ChannelSettings, dataAddress) == 192);
static_assert(offsetof(ChannelSettings, commandReadData) == 196);
static_assert(offsetof(ChannelSettings, dataType) == 200);
static_assert(offsetof(ChannelSettings, multiplicator) == 204);
static_assert(offsetof(ChannelSettings, addicator) == 208);
static_assert(offsetof(ChannelSettings, liveTime) == 212);
static_assert(offsetof(ChannelSettings, reserved2) == 216);

struct DeviceRecord {
    DeviceSettings device;
    ChannelSettings channel;

    // Every byte zero, then the defaults of a new description.
    void setDefaults();
};

// A copy of `record` as it is written: sizes and types set, both headers completed.
DeviceRecord closedRecord(const DeviceRecord& record);
// The file bytes of `record` as it stands: DeviceSettings, then ChannelSettings.
std::array<std::byte, fileSize> fileBytes(const DeviceRecord& record);
// Takes into `record` what a file's first bytes (up to fileSize of them, fewer when the file
// is shorter) hold; a structure that is not valid leaves its part of `record` as it was.
void takeFileBytes(DeviceRecord& record, std::span<const std::byte> bytes);

// Value lists; a stored index is the position in its list.
inline constexpr std::array<std::wstring_view, 2> masterDeviceTypes{L"GW-A", L"GW-B"};
inline constexpr std::array<std::wstring_view, 3> deviceTypes{L"DEV-A", L"DEV-B", L"DEV-C"};
inline constexpr std::array<std::wstring_view, 2> readCommands{L"0x03", L"0x04"};
inline constexpr std::array<std::wstring_view, 3> dataTypes{L"float (AB CD)", L"float (CD AB)",
                                                            L"int32 (AB CD)"};
inline constexpr int deviceAddressCount = 246;
// The text of the address list at `position`: the address position + 1.
std::wstring deviceAddressText(int position);

// Selection of a list of `count` entries that shows `index`: -1 (none) when outside the list.
int selectionOfIndex(std::int32_t index, std::size_t count);
// The stored index of a selection: the position, -1 when nothing is selected.
std::int32_t indexOfSelection(int selection);
// The address list's selection for a stored address, -1 when outside 1..246.
int selectionOfDeviceAddress(std::uint8_t address);
// The stored address of a selection: position + 1, 0 when nothing is selected.
std::uint8_t deviceAddressOfSelection(int selection);

// Serial numbers: shown unsigned; taken as a signed decimal (so "-1" is all bits set) that
// may also reach up to the largest unsigned value, so that every shown text reads back.
std::string formatSerialNumber(std::uint64_t value);
std::uint64_t parseSerialNumber(std::string_view ansi);

// Floats: shown with six digits after the point; taken as far as a decimal number goes.
std::string formatFloat(float value);
float parseFloat(std::string_view ansi);

// Whether the whole text, spaces around it aside, is a number that the parser above takes as it
// stands: a serial number within its range, a finite float with a point. An empty text is none.
bool holdsSerialNumber(std::string_view ansi);
bool holdsFloat(std::string_view ansi);

// The text of a field: up to the first zero, at most all 64 bytes.
std::string_view textOf(const TextField& field);
// Stores `ansi` zero-padded; it must hold at most maxTextBytes (std::length_error otherwise),
// so that the caller, who knows the code page, cuts it between whole characters.
void storeText(TextField& field, std::string_view ansi);

// The data address indicator shows the address as a float and gives it back truncated
// (saturated to 0..4294967295, NaN as 0).
float dataAddressIndicatorValue(std::uint32_t address);
std::uint32_t dataAddressOfIndicator(float value);

} // namespace calibro
