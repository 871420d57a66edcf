/*
 * Checks the closing and validating of structures that begin with a common header. Closing
 * computes a checksum over as many bytes as the header's size field states and stores it in the
 * header; validating tests the bytes against it. The tests close a sample structure, change
 * something and look at whether it still passes.
 */
#include "korvex/korvex_tools.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// The header comes first, so its address is that of the whole structure and the functions can
// reach the body from it.
struct Structure {
    KorvexHeader header;
    std::array<std::uint8_t, 60> body;
};

Structure closedStructure()
{
    Structure s{};
    // Size and type must be set before closing, because both are covered by the checksum.
    s.header.size = sizeof s;
    s.header.type = 0x10050;
    for (std::size_t i = 0; i < s.body.size(); ++i)
        s.body[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(ktCloseStructure(&s.header), ktOk);
    return s;
}

TEST(KorvexStructure, aClosedStructureIsValidAndEveryChangedByteMakesItInvalid)
{
    const Structure closed = closedStructure();
    EXPECT_EQ(ktIsStructureValid(&closed.header), ktOk);
    // The size field's own bytes are changed below, without reaching past the structure.
    for (std::size_t i = sizeof closed.header.size; i < sizeof closed; ++i) {
        Structure s = closed;
        // Flips a single bit, the smallest change a byte can have.
        reinterpret_cast<std::uint8_t*>(&s)[i] ^= 0x01;
        EXPECT_NE(ktIsStructureValid(&s.header), ktOk) << "byte " << i;
    }
    Structure shorter = closed;
    --shorter.header.size;
    EXPECT_NE(ktIsStructureValid(&shorter.header), ktOk);
}

TEST(KorvexStructure, closingFillsTheHeaderTailOnlyAndIsRepeatable)
{
    Structure s = closedStructure();
    const Structure first = s;
    // Closing again must give identical bytes, so the result cannot depend on what the header's
    // tail held before.
    std::memset(s.header.rest, 0xAB, sizeof s.header.rest);
    ASSERT_NE(ktIsStructureValid(&s.header), ktOk);
    EXPECT_EQ(ktCloseStructure(&s.header), ktOk);
    EXPECT_EQ(std::memcmp(&s, &first, sizeof s), 0);
}

TEST(KorvexStructure, refusesWhatCannotHoldAHeader)
{
    EXPECT_EQ(ktCloseStructure(nullptr), ktNullStructure);
    EXPECT_EQ(ktIsStructureValid(nullptr), ktNullStructure);

    Structure zero{};
    EXPECT_NE(ktIsStructureValid(&zero.header), ktOk);
    // One byte less than a header is the largest size that must be refused.
    zero.header.size = sizeof(KorvexHeader) - 1;
    EXPECT_EQ(ktCloseStructure(&zero.header), ktSizeTooSmall);
    EXPECT_NE(ktIsStructureValid(&zero.header), ktOk);
}

TEST(KorvexStructure, theChecksumCoversExactlyTheStatedSize)
{
    Structure s{};
    // The header takes 40 bytes, so 50 covers body[0] to body[9]: body[20] lies outside and
    // body[5] inside.
    s.header.size = 50;
    ASSERT_EQ(ktCloseStructure(&s.header), ktOk);
    s.body[20] = 0xFF; // beyond the 50 bytes
    EXPECT_EQ(ktIsStructureValid(&s.header), ktOk);
    s.body[5] = 0xFF;
    EXPECT_NE(ktIsStructureValid(&s.header), ktOk);
}

} // namespace
