// The bounded reader: every read within the span or none, and a refusal moves nothing.
#include "span_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vuna::test {
namespace {

TEST(SpanReaderTest, ReadsWordsAndBytesInOrderAtAnyAlignment) {
    std::vector<uint8_t> bytes = {0xEE, 1, 0, 0, 0, 2, 0, 'a', 'b', 'c', 9, 0, 0, 0, 0, 0, 0, 0};
    // The 17 bytes left are exactly 4 + 2 + 3 + 8, the four reads below, so the reader must end up
    // empty.
    SpanReader reader(bytes.data() + 1, bytes.size() - 1);  // odd start: no value is aligned
    uint32_t word = 0;
    uint16_t half = 0;
    const uint8_t* text = nullptr;
    uint64_t wide = 0;
    ASSERT_TRUE(reader.Word(word));
    ASSERT_TRUE(reader.Read(half));
    ASSERT_TRUE(reader.Bytes(3, text));
    ASSERT_TRUE(reader.Read(wide));
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(half, 2u);
    // Bytes gives a pointer into the buffer, not a copy: 1 skipped byte, 4 of the word and 2 of
    // the half put it at index 7.
    EXPECT_EQ(text, bytes.data() + 7);
    EXPECT_EQ(wide, 9u);
    EXPECT_TRUE(reader.Empty());
}

TEST(SpanReaderTest, ARefusedReadLeavesTheCursorAndTheValueAlone) {
    const std::vector<uint8_t> bytes(6, 0x11);
    const struct {
        const char* name;
        // Returns true if the read succeeded or touched its output, so one EXPECT_FALSE covers
        // both faults.
        bool (*read)(SpanReader&);
    } cases[] = {
        {"word past the end",
         [](SpanReader& r) {
             uint32_t v = 7;
             return r.Word(v) || v != 7;
         }},
        {"u64 past the end",
         [](SpanReader& r) {
             uint64_t v = 7;
             return r.Read(v) || v != 7;
         }},
        {"bytes past the end",
         [](SpanReader& r) {
             const uint8_t* d = nullptr;
             return r.Bytes(3, d) || d;
         }},
        {"length near 2^32", [](SpanReader& r) { return r.Skip(0xFFFFFFFFu); }},
        {"length near 2^64", [](SpanReader& r) { return r.Skip(~uint64_t{0}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpanReader reader(bytes.data(), bytes.size());
        // Two of the six bytes remain, too few even for the 3-byte read. The huge lengths catch a
        // bounds check done by addition: 4 + 0xFFFFFFFF wraps to 3 in 32 bits and would seem to
        // fit.
        ASSERT_TRUE(reader.Skip(4));
        EXPECT_FALSE(c.read(reader));
        EXPECT_EQ(reader.Remaining(), 2u);
        EXPECT_EQ(reader.Position(), bytes.data() + 4);
    }
    // A null pointer is a legal span as long as its length is 0.
    SpanReader empty(nullptr, 0);
    const uint8_t* none = nullptr;
    EXPECT_TRUE(empty.Bytes(0, none));  // nothing asked of nothing
    EXPECT_TRUE(empty.Empty());
}

}  // namespace
}  // namespace vuna::test
