// A .cfg file of any bytes loaded into a record, then saved and loaded again.
//
// Input: a flags byte, then the file.
//   flags bit 0 / bit 1: the first / second structure is closed as the file holds it, so that it
//                        passes the header check (bit 2 / bit 3 first set its size and type right).

#include "calibro/device_record.h"

#include "fuzz_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

using namespace calibro;

namespace {

constexpr std::size_t maxFileBytes = fileSize + 24;

struct Field {
    std::size_t offset;
    std::size_t size;
};

// The fields a shorter second structure gives, each only when it holds the field whole.
constexpr std::array<Field, 11> shortChannelFields{{
    {offsetof(ChannelSettings, freq), 4},
    {offsetof(ChannelSettings, measure), 64},
    {offsetof(ChannelSettings, channelName), 64},
    {offsetof(ChannelSettings, reserved0), 4},
    {offsetof(ChannelSettings, maxLevel), 4},
    {offsetof(ChannelSettings, reference), 4},
    {offsetof(ChannelSettings, reserved1), 4},
    {offsetof(ChannelSettings, resolution), 4},
    {offsetof(ChannelSettings, dataAddress), 4},
    {offsetof(ChannelSettings, commandReadData), 4},
    {offsetof(ChannelSettings, dataType), 4},
}};

template <typename T>
const std::uint8_t* bytesOf(const T& t)
{
    return reinterpret_cast<const std::uint8_t*>(&t);
}

std::uint32_t word(const std::uint8_t* p)
{
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

void setWord(std::uint8_t* p, std::uint32_t w)
{
    std::memcpy(p, &w, 4);
}

// Closes the structure of `structureSize` bytes at `at` as far as the file holds it: on a zero-
// padded copy, as the loader reads it.
void closeInFile(std::vector<std::uint8_t>& file, std::size_t at, std::size_t structureSize, bool fixHeader,
                 std::uint32_t type)
{
    if (file.size() < at + sizeof(KorvexHeader))
        return;
    const std::size_t held = std::min(file.size() - at, structureSize);
    std::vector<std::uint8_t> s(structureSize, 0);
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), held, s.begin());
    if (fixHeader) {
        setWord(s.data(), static_cast<std::uint32_t>(structureSize));
        setWord(s.data() + 4, type);
    }
    KorvexHeader* header = reinterpret_cast<KorvexHeader*>(s.data());
    if (header->size > structureSize)
        return;
    ktCloseStructure(header);
    std::copy_n(s.begin(), held, file.begin() + static_cast<std::ptrdiff_t>(at));
}

bool validStructure(std::span<const std::uint8_t> bytes, std::size_t structureSize, std::uint32_t type)
{
    if (bytes.size() < sizeof(KorvexHeader))
        return false;
    std::vector<std::uint8_t> s(structureSize, 0);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), structureSize)), s.begin());
    const auto* header = reinterpret_cast<const KorvexHeader*>(s.data());
    return header->size <= structureSize && header->type == type && ktIsStructureValid(header) == ktOk;
}

DeviceRecord filledWith(std::uint8_t b)
{
    DeviceRecord r;
    std::memset(static_cast<void*>(&r), b, sizeof r);
    return r;
}

DeviceRecord defaults()
{
    DeviceRecord r = filledWith(0x5A);
    r.setDefaults();
    return r;
}

// Loads from an exact copy of `file`, so that a read past its end is an overflow.
DeviceRecord load(const std::vector<std::uint8_t>& file, DeviceRecord record)
{
    const auto exact = std::make_unique<std::byte[]>(std::max<std::size_t>(file.size(), 1));
    if (!file.empty())
        std::memcpy(exact.get(), file.data(), file.size());
    takeFileBytes(record, {exact.get(), file.size()});
    return record;
}

std::vector<std::uint8_t> save(const DeviceRecord& record)
{
    const auto bytes = fileBytes(closedRecord(record));
    std::vector<std::uint8_t> file(bytes.size());
    std::memcpy(file.data(), bytes.data(), bytes.size());
    return file;
}

// What loading `file` over `start` must give.
void checkLoaded(const std::vector<std::uint8_t>& file, const DeviceRecord& start, const DeviceRecord& loaded)
{
    const std::span<const std::uint8_t> bytes(file);
    const bool deviceTaken = bytes.size() >= deviceSettingsSize &&
                             validStructure(bytes.first(deviceSettingsSize), deviceSettingsSize, deviceSettingsType);
    const std::uint8_t* expectedDevice = deviceTaken ? bytes.data() : bytesOf(start.device);
    FX_FUZZ_CHECK(std::memcmp(bytesOf(loaded.device), expectedDevice, deviceSettingsSize) == 0);

    const auto second = bytes.size() > deviceSettingsSize
                            ? bytes.subspan(deviceSettingsSize, std::min<std::size_t>(bytes.size() - deviceSettingsSize, channelSettingsSize))
                            : std::span<const std::uint8_t>{};
    const bool channelTaken = validStructure(second, channelSettingsSize, channelSettingsType);
    const std::uint8_t* got = bytesOf(loaded.channel);
    const std::uint8_t* before = bytesOf(start.channel);
    if (!channelTaken) {
        FX_FUZZ_CHECK(std::memcmp(got, before, channelSettingsSize) == 0);
    } else if (second.size() == channelSettingsSize) {
        FX_FUZZ_CHECK(std::memcmp(got, second.data(), channelSettingsSize) == 0);
    } else {
        std::array<bool, channelSettingsSize> taken{};
        for (const Field& f : shortChannelFields) {
            const bool whole = f.offset + f.size <= second.size();
            for (std::size_t i = f.offset; i < f.offset + f.size; ++i)
                taken[i] = whole;
        }
        for (std::size_t i = 0; i < channelSettingsSize; ++i)
            FX_FUZZ_CHECK(got[i] == (taken[i] ? second[i] : before[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1 + maxFileBytes)
        return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (flags & 1)
        closeInFile(file, 0, deviceSettingsSize, flags & 4, deviceSettingsType);
    if (flags & 2)
        closeInFile(file, deviceSettingsSize, channelSettingsSize, flags & 8, channelSettingsType);

    // Loaded over the defaults and over a record of other bytes: a refused part keeps what it had.
    const DeviceRecord fromDefaults = load(file, defaults());
    checkLoaded(file, defaults(), fromDefaults);
    const DeviceRecord other = filledWith(static_cast<std::uint8_t>(flags | 0x81));
    checkLoaded(file, other, load(file, other));

    // What is saved loads back whole, as it was saved, and saves to the same bytes again.
    const std::vector<std::uint8_t> saved = save(fromDefaults);
    FX_FUZZ_CHECK(saved.size() == fileSize);
    FX_FUZZ_CHECK(word(&saved[0]) == deviceSettingsSize && word(&saved[4]) == deviceSettingsType);
    FX_FUZZ_CHECK(word(&saved[152]) == channelSettingsSize && word(&saved[156]) == channelSettingsType);
    const DeviceRecord reloaded = load(saved, other);
    const DeviceRecord closed = closedRecord(fromDefaults);
    FX_FUZZ_CHECK(std::memcmp(&reloaded, &closed, sizeof closed) == 0);
    FX_FUZZ_CHECK(save(reloaded) == saved);

    // A whole file with both structures right saves back to its own bytes; only what closing a
    // header writes may differ.
    if (file.size() == fileSize && word(&file[0]) == deviceSettingsSize && word(&file[152]) == channelSettingsSize &&
        validStructure(std::span<const std::uint8_t>(file).first(deviceSettingsSize), deviceSettingsSize, deviceSettingsType) &&
        validStructure(std::span<const std::uint8_t>(file).subspan(deviceSettingsSize), channelSettingsSize, channelSettingsType)) {
        std::vector<std::uint8_t> reclosed = file;
        closeInFile(reclosed, 0, deviceSettingsSize, false, 0);
        closeInFile(reclosed, deviceSettingsSize, channelSettingsSize, false, 0);
        FX_FUZZ_CHECK(saved == reclosed);
        const auto tailIsZero = [&](std::size_t at) {
            return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 40), [](std::uint8_t b) { return b == 0; });
        };
        if (tailIsZero(0) && tailIsZero(deviceSettingsSize))
            FX_FUZZ_CHECK(saved == file);
    }
    return 0;
}
