/*
 * Checks when memcpy_s copies and when it refuses. It must copy only if both pointers are set, the
 * capacity is at most 2^31-1, the count fits in it and the ranges do not overlap. The first test
 * runs a table of single calls on fresh buffers; the second moves both pointers within one buffer,
 * so its calls build on each other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "securec.h"

namespace {

// destMax is the capacity claimed in the call; the real buffer has 16 bytes in every case.
struct CopyCase {
    const char* name;
    bool nullDest;
    bool nullSrc;
    size_t destMax;
    size_t count;
    bool expectCopy;
};

TEST(MemcpySTest, RefusesWithoutTouchingTheDestination) {
    const CopyCase cases[] = {
        {"plain copy", false, false, 8, 8, true},
        {"count below capacity", false, false, 8, 3, true},
        {"zero bytes", false, false, 0, 0, true},
        {"null destination", true, false, 8, 4, false},
        {"null source", false, true, 8, 4, false},
        {"null source, zero bytes", false, true, 8, 0, false},
        {"count above capacity", false, false, 4, 5, false},
        {"capacity above 2^31-1", false, false, 0x80000000UL, 4, false},
        {"capacity of an any-length item", false, false, 0xFFFFFFFFUL, 4, false},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The source holds 1 to 16, so 0xAA cannot come from it and any byte written shows.
        std::vector<unsigned char> dest(16, 0xAA);
        const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        int ret = memcpy_s(c.nullDest ? nullptr : dest.data(), c.destMax, c.nullSrc ? nullptr : src, c.count);
        if (c.expectCopy) {
            EXPECT_EQ(ret, EOK);
            EXPECT_EQ(std::memcmp(dest.data(), src, c.count), 0);
            for (size_t i = c.count; i < dest.size(); ++i) {
                EXPECT_EQ(dest[i], 0xAA) << "byte " << i << " beyond count was written";
            }
        } else {
            EXPECT_NE(ret, EOK);
            for (unsigned char b : dest) {
                EXPECT_EQ(b, 0xAA);
            }
        }
    }
}

TEST(MemcpySTest, RefusesOverlappingRanges) {
    unsigned char buf[16];
    for (int i = 0; i < 16; ++i) {
        buf[i] = static_cast<unsigned char>(i);
    }
    // Bytes 2 to 5 are the destination and 0 to 3 the source, so 2 and 3 are shared.
    EXPECT_NE(memcpy_s(buf + 2, 14, buf, 4), EOK);  // destination inside the source
    EXPECT_NE(memcpy_s(buf, 16, buf + 2, 4), EOK);  // source inside the destination
    EXPECT_NE(memcpy_s(buf, 16, buf, 4), EOK);      // same range
    EXPECT_EQ(memcpy_s(buf + 4, 12, buf, 4), EOK);  // adjacent, not overlapping
    // Bytes 4 and 7 now hold copies of bytes 0 and 3, and those still have their first values only
    // if the refused calls wrote nothing there.
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(buf[7], 3);
    for (int i = 8; i < 16; ++i) {
        EXPECT_EQ(buf[i], i);
    }
}

}  // namespace
