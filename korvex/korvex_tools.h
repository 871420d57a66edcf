#pragma once
// The structure functions of the maker's tools library (our stand-in).

#include <cstddef>
#include <cstdint>

// Opens every structure that the maker's programs store: its size and type, then bytes that
// ktCloseStructure completes.
struct KorvexHeader {
    std::uint32_t size;
    std::uint32_t type;
    std::uint8_t rest[32];
};
static_assert(sizeof(KorvexHeader) == 40);
static_assert(offsetof(KorvexHeader, rest) == 8);

// Statuses of the structure functions.
inline constexpr std::uint32_t ktOk = 0;
inline constexpr std::uint32_t ktNullStructure = 1;
inline constexpr std::uint32_t ktSizeTooSmall = 2;
inline constexpr std::uint32_t ktNotClosed = 3;
inline constexpr std::uint32_t ktChecksumMismatch = 4;

// Both take a header that starts a structure of header->size bytes; the caller guarantees
// that many readable (and, for ktCloseStructure, writable) bytes.
extern "C" {
std::uint32_t ktCloseStructure(KorvexHeader* header);
std::uint32_t ktIsStructureValid(const KorvexHeader* header);
}
