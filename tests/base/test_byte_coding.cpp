// The byte coding: exact bytes at any offset, nothing written beside them.
#include "byte_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vuna::test {
namespace {

TEST(ByteCodingTest, StoresAndLoadsExactBytesAtAnyOffset) {
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        // The filler 0xEE lies outside the stored values 1 to 12, so a stray write shows up.
        std::vector<uint8_t> bytes(24, 0xEE);
        StoreU32(bytes.data() + offset, 0x04030201u);
        StoreU64(bytes.data() + offset + 4, 0x0C0B0A0908070605ull);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The constants are chosen so that their little-endian bytes count from 1 to 12: with
            // offset 3, bytes[3] is 1 and bytes[14] is 12.
            const bool inside = i >= offset && i < offset + 12;
            EXPECT_EQ(bytes[i], inside ? static_cast<uint8_t>(i - offset + 1) : 0xEE) << i;
        }
        EXPECT_EQ(LoadU32(bytes.data() + offset), 0x04030201u);
        EXPECT_EQ(LoadU64(bytes.data() + offset + 4), 0x0C0B0A0908070605ull);
        EXPECT_EQ(Load<uint16_t>(bytes.data() + offset), 0x0201u);
        // Starts in the middle of the 64-bit value, whose last four bytes are 9, 10, 11 and 12.
        EXPECT_EQ(Load<int32_t>(bytes.data() + offset + 8), 0x0C0B0A09);
    }
}

TEST(ByteCodingTest, AppendGrowsAStringOrAVectorByTheValuesBytes) {
    std::string text = "ab";
    // Lowest byte first, 0x64636261 is "abcd" and 0x6665 is "ef", added after the "ab" already
    // there.
    Append<uint32_t>(text, 0x64636261u);
    Append<uint16_t>(text, 0x6665u);
    EXPECT_EQ(text, "ababcdef");
    std::vector<uint8_t> bytes;
    Append<uint64_t>(bytes, 1);
    Append<int32_t>(bytes, -1);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace vuna::test
