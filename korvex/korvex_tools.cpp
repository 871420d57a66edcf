#include "korvex/korvex_tools.h"

#include <array>
#include <cstring>

// A closed structure carries, in its header:
//   bytes  8..11  the marker "KVXS",
//   bytes 12..15  CRC-32 (IEEE, little-endian) of the structure's `size` bytes, taken with
//                 these four bytes as zero,
//   bytes 16..39  zero when closed, covered by the checksum like every other byte.
// A structure is valid when its size holds at least the header, the marker is there and the
// checksum matches; any change of a stored byte after closing is caught by the checksum.

namespace {

constexpr std::uint8_t marker[4] = {'K', 'V', 'X', 'S'};
constexpr std::size_t markerOffset = 8;
constexpr std::size_t checksumOffset = 12;

constexpr std::array<std::uint32_t, 256> crcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

std::uint32_t checksum(const std::uint8_t* bytes, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b =
            (i >= checksumOffset && i < checksumOffset + 4) ? std::uint8_t{0} : bytes[i];
        crc = crcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

std::uint32_t storedChecksum(const std::uint8_t* bytes)
{
    return std::uint32_t{bytes[checksumOffset]} | std::uint32_t{bytes[checksumOffset + 1]} << 8 |
           std::uint32_t{bytes[checksumOffset + 2]} << 16 | std::uint32_t{bytes[checksumOffset + 3]} << 24;
}

} // namespace

extern "C" std::uint32_t ktCloseStructure(KorvexHeader* header)
{
    if (!header)
        return ktNullStructure;
    if (header->size < sizeof(KorvexHeader))
        return ktSizeTooSmall;
    auto* bytes = reinterpret_cast<std::uint8_t*>(header);
    std::memset(bytes + markerOffset, 0, sizeof header->rest);
    std::memcpy(bytes + markerOffset, marker, sizeof marker);
    const std::uint32_t crc = checksum(bytes, header->size);
    for (std::size_t i = 0; i < 4; ++i)
        bytes[checksumOffset + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return ktOk;
}

extern "C" std::uint32_t ktIsStructureValid(const KorvexHeader* header)
{
    if (!header)
        return ktNullStructure;
    if (header->size < sizeof(KorvexHeader))
        return ktSizeTooSmall;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    if (std::memcmp(bytes + markerOffset, marker, sizeof marker) != 0)
        return ktNotClosed;
    if (storedChecksum(bytes) != checksum(bytes, header->size))
        return ktChecksumMismatch;
    return ktOk;
}
