/*
 * Pins down the byte layout and the error texts of SerializeUtil. The writer puts out a length
 * word and the data for each item, then a tail word; the reader walks that layout with an item
 * list of its own. An item's data comes from or goes to either a pointer or a callable, and an
 * empty returned string means success. Both directions stop at the first failure without undoing
 * earlier work, so the tests also check what had been written or delivered by then.
 */
#include "serialize_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vuna {
namespace {

using Bytes = std::vector<uint8_t>;

// Host byte order, as in a plain memcpy of the value; the literal bytes expected below assume a
// little-endian host.
Bytes Word(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// On a little-endian host this is 40 E2 01 00, that is 0x0001E240 or 123456, which is why 123457
// serves as a wrong tail further down.
const Bytes TAIL = Word(ITEM_BUFFER_TAIL_MAGIC);

// An item whose bytes come from `data`; an empty item still gets a valid pointer.
SerializeItem DataItem(const std::string& name, const Bytes& bytes) {
    // data() of an empty vector may be null, and the writer reports a null pointer without a
    // callable as "null data source". The item only points at the vector's storage, so the vector
    // has to stay alive and unchanged while the item is in use.
    static const uint8_t nothing = 0;
    return SerializeItem{name, static_cast<uint32_t>(bytes.size()), bytes.empty() ? &nothing : bytes.data(),
                         nullptr};
}

TEST(SerializeUtilTest, WritesTheDocumentedFifteenBytes) {
    const Bytes xyz = {0x78, 0x79, 0x7A};
    const Bytes empty;
    std::vector<SerializeItem> items = {DataItem("a", xyz), DataItem("b", empty)};
    // 4 + 3 for "a", 4 + 0 for "b" and 4 for the tail.
    ASSERT_EQ(SerializeUtil::CalcSerializeDataSize(items), 15u);
    // The buffer really has 20 bytes but the writer is told 15, so an overrun would show in the
    // last five.
    Bytes buf(20, 0xEE);
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, buf.data(), 15), "");
    const Bytes expected = {0x03, 0, 0, 0, 0x78, 0x79, 0x7A, 0, 0, 0, 0, 0x40, 0xE2, 0x01, 0x00};
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 15), expected);
    EXPECT_EQ(Bytes(buf.begin() + 15, buf.end()), Bytes(5, 0xEE)) << "bytes beyond the tail were written";
}

TEST(SerializeUtilTest, EmptyListIsOnlyTheTail) {
    std::vector<SerializeItem> none;
    EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(none), 4u);
    for (uint32_t size = 0; size < 4; ++size) {
        Bytes buf(4, 0xEE);
        EXPECT_EQ(SerializeUtil::SerializeToBuffer(none, buf.data(), size),
                  "buffer too small, data size 4 > buffer size " + std::to_string(size));
        EXPECT_EQ(buf, Bytes(4, 0xEE));
    }
    Bytes buf(8, 0xEE);
    // A buffer larger than needed is accepted. The tail follows the last item directly instead of
    // standing at the end of the buffer.
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(none, buf.data(), 8), "");
    EXPECT_EQ(buf, Cat({TAIL, Bytes(4, 0xEE)}));
    std::vector<DeserializeItem> readNone;
    // The reader takes the same bytes with four to spare and with none.
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(readNone, buf.data(), 8), "");
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(readNone, buf.data(), 4), "");
}

TEST(SerializeUtilTest, RoundTripsUnalignedItemsThroughDataAndCallables) {
    const Bytes odd = {1, 2, 3, 4, 5};
    const Bytes one = {9};
    GetSrcFunc writer = [](uint8_t* dest, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) {
            dest[i] = static_cast<uint8_t>(0xA0 + i);
        }
        return 0;
    };
    std::vector<SerializeItem> items = {
        DataItem("odd", odd), {"cb", 7, nullptr, &writer}, DataItem("one", one)};
    // The extra byte shifts everything by one. The items take 9, 11 and 5 bytes, so their length
    // words start at offsets 1, 10 and 21 and the tail at 26, none a multiple of 4; a direct
    // 32-bit access would be misaligned each time.
    Bytes buf(SerializeUtil::CalcSerializeDataSize(items) + 1);
    uint8_t* unaligned = buf.data() + 1;
    ASSERT_EQ(SerializeUtil::SerializeToBuffer(items, unaligned, buf.size() - 1), "");

    uint8_t gotOdd[5] = {};
    Bytes gotCb;
    SetDestFunc reader = [&gotCb](const uint8_t* src, uint32_t len) {
        gotCb.assign(src, src + len);
        return 0;
    };
    uint8_t gotOne = 0;
    // ITEM_SIZE_ANY takes the length found in the buffer, here 7, while the other two items must
    // match theirs exactly.
    std::vector<DeserializeItem> readers = {
        {"odd", 5, gotOdd, nullptr}, {"cb", ITEM_SIZE_ANY, nullptr, &reader}, {"one", 1, &gotOne, nullptr}};
    ASSERT_EQ(SerializeUtil::DeserializeFromBuffer(readers, unaligned, buf.size() - 1), "");
    EXPECT_EQ(Bytes(gotOdd, gotOdd + 5), odd);
    EXPECT_EQ(gotCb, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(gotOne, 9);
}

TEST(SerializeUtilTest, WriteFailuresLeaveEarlierItemsAndTheFailedLengthWord) {
    const Bytes first = {1, 2};
    GetSrcFunc failing = [](uint8_t*, uint32_t) { return -1; };
    GetSrcFunc empty;  // holds no function
    int laterCalls = 0;
    GetSrcFunc later = [&laterCalls](uint8_t*, uint32_t) {
        ++laterCalls;
        return 0;
    };
    struct Case {
        const char* name;
        const GetSrcFunc* source;  // the second item's source
        std::string text;
    };
    // A callable that fails and one that holds no function give the same text; having neither
    // pointer nor callable gives another.
    const std::vector<Case> cases = {
        {"callable fails", &failing, "second:getSrcFunc failed"},
        {"callable holds no function", &empty, "second:getSrcFunc failed"},
        {"no data source", nullptr, "second:null data source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SerializeItem> items = {
            DataItem("first", first), {"second", 3, nullptr, c.source}, {"third", 1, nullptr, &later}};
        Bytes buf(SerializeUtil::CalcSerializeDataSize(items), 0xEE);
        EXPECT_EQ(SerializeUtil::SerializeToBuffer(items, buf.data(), buf.size()), c.text);
        // 4 + 2 bytes of the first item and the 4-byte length of the second. The length is written
        // before the source is consulted, so it is there although no data follows.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), Cat({Word(2), first, Word(3)}));
        EXPECT_EQ(Bytes(buf.begin() + 10, buf.end()), Bytes(buf.size() - 10, 0xEE))
            << "no tail, no later item";
    }
    EXPECT_EQ(laterCalls, 0);
}

TEST(SerializeUtilTest, RefusedCopyAndZeroSizeItems) {
    // A source that overlaps the destination is refused by the bounded copy.
    Bytes buf(16, 0);
    // The length word fills offsets 0 to 3, so the data would go to offset 4, exactly where the
    // source begins. The 12 bytes required fit into 16, so the size check is not what refuses
    // this.
    std::vector<SerializeItem> overlapping = {{"self", 4, buf.data() + 4, nullptr}};
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(overlapping, buf.data(), 16),
              "SerializeToBuffer::memcpy_s failed");

    // A zero-size item still has its source examined.
    uint32_t calledWith = 99;
    GetSrcFunc zero = [&calledWith](uint8_t*, uint32_t size) {
        calledWith = size;
        return 0;
    };
    const uint8_t dummy = 0;
    std::vector<SerializeItem> zeros = {{"d", 0, &dummy, nullptr}, {"c", 0, nullptr, &zero}};
    Bytes out(12, 0xEE);
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(zeros, out.data(), 12), "");
    EXPECT_EQ(calledWith, 0u);
    EXPECT_EQ(out, Cat({Word(0), Word(0), TAIL}));
    // With neither pointer nor callable, even an item of size 0 is an error.
    std::vector<SerializeItem> none = {{"n", 0, nullptr, nullptr}};
    EXPECT_EQ(SerializeUtil::SerializeToBuffer(none, out.data(), 12), "n:null data source");
}

TEST(SerializeUtilTest, DataWinsOverTheCallableOnBothSides) {
    int calls = 0;
    // Both callables count their calls and also report failure, so using one of them would show up
    // twice: in the returned text and in the counter.
    GetSrcFunc writer = [&calls](uint8_t*, uint32_t) {
        ++calls;
        return -1;
    };
    SetDestFunc reader = [&calls](const uint8_t*, uint32_t) {
        ++calls;
        return -1;
    };
    const Bytes payload = {7, 8};
    std::vector<SerializeItem> items = {{"x", 2, payload.data(), &writer}};
    Bytes buf(10);
    ASSERT_EQ(SerializeUtil::SerializeToBuffer(items, buf.data(), 10), "");
    uint8_t got[2] = {};
    std::vector<DeserializeItem> readers = {{"x", 2, got, &reader}};
    ASSERT_EQ(SerializeUtil::DeserializeFromBuffer(readers, buf.data(), 10), "");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], 8);
}

// Every refusal of the reader, with the buffer it is given and the text it must return.
TEST(SerializeUtilTest, ReaderRefusalsAndTheirTexts) {
    Bytes sink(8);
    SetDestFunc accept = [](const uint8_t*, uint32_t) { return 0; };
    // Returns 1 where the other tests use -1, since a positive result has to count as a refusal
    // too.
    SetDestFunc refuse = [](const uint8_t*, uint32_t) { return 1; };
    struct Case {
        const char* name;
        Bytes buffer;
        std::vector<DeserializeItem> items;
        std::string text;
    };
    // The texts are compared whole, including parts such as "line63". A length of 0xFFFFFFFC added
    // to the 4 bytes already read would wrap to 0 in 32 bits and seem to fit. ITEM_SIZE_ANY needs
    // a callable; with a pointer the copy is refused. If the reader's list is too short, the next
    // item's length of 1 is taken for the tail; if it is too long, the tail 123456 is taken for
    // the length of "b", which should be 1.
    const std::vector<Case> cases = {
        {"buffer under 4 bytes", Bytes(3), {}, "invalid bufferSize, too small to hold overhead"},
        {"no room for a length word",
         Cat({Word(0), Bytes(2)}),
         {{"a", 0, sink.data(), nullptr}, {"b", 0, sink.data(), nullptr}},
         "b:sizeSum is larger than bufferSize line63"},
        {"fixed size differs",
         Cat({Word(3), Bytes(3), TAIL}),
         {{"a", 2, sink.data(), nullptr}},
         "a:item size not match"},
        {"item runs past the buffer",
         Cat({Word(5), Bytes(3)}),
         {{"a", ITEM_SIZE_ANY, nullptr, &accept}},
         "a:sizeSum is larger than bufferSize line72"},
        {"length near 2^32 does not wrap",
         Cat({Word(0xFFFFFFFC), Bytes(8)}),
         {{"a", ITEM_SIZE_ANY, nullptr, &accept}},
         "a:sizeSum is larger than bufferSize line72"},
        {"any-length item into data",
         Cat({Word(2), Bytes(2), TAIL}),
         {{"a", ITEM_SIZE_ANY, sink.data(), nullptr}},
         "DeserializeFromBuffer::memcpy_s failed"},
        {"callable refuses",
         Cat({Word(1), Bytes(1), TAIL}),
         {{"a", 1, nullptr, &refuse}},
         "a:setDestFunc failed"},
        {"no destination",
         Cat({Word(1), Bytes(1), TAIL}),
         {{"a", 1, nullptr, nullptr}},
         "a:deserialze has no data destination"},
        {"no room for the tail",
         Cat({Word(2), Bytes(2), Bytes(3)}),
         {{"a", 2, sink.data(), nullptr}},
         "tail check:sizeSum is larger than bufferSize line90"},
        {"wrong tail",
         Cat({Word(1), Bytes(1), Word(123457)}),
         {{"a", 1, sink.data(), nullptr}},
         "tail magic number error"},
        {"reader list shorter than writer's",
         Cat({Word(1), Bytes(1), Word(1), Bytes(1), TAIL}),
         {{"a", 1, sink.data(), nullptr}},
         "tail magic number error"},
        {"reader list longer than writer's",
         Cat({Word(1), Bytes(1), TAIL, Bytes(4)}),
         {{"a", 1, sink.data(), nullptr}, {"b", 1, sink.data(), nullptr}},
         "b:item size not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly sized heap copy, so that a read past the end is caught by the sanitizer builds.
        std::vector<uint8_t> exact(c.buffer);
        EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(c.items, exact.empty() ? nullptr : exact.data(),
                                                       static_cast<uint32_t>(exact.size())),
                  c.text);
    }
    // The pointer is checked before the size, so a size of 0 yields this text and not the one
    // about a buffer that is too small.
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer({}, nullptr, 0), "null buffer");
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer({}, nullptr, 100), "null buffer");
}

TEST(SerializeUtilTest, ReaderDeliversEarlierItemsBeforeAFailure) {
    const Bytes buf = Cat({Word(2), Bytes{5, 6}, Word(1), Bytes{7}, Word(1), Bytes{8}, TAIL});
    uint8_t first[2] = {};
    SetDestFunc refuse = [](const uint8_t*, uint32_t) { return -1; };
    int thirdCalls = 0;
    SetDestFunc third = [&thirdCalls](const uint8_t*, uint32_t) {
        ++thirdCalls;
        return 0;
    };
    std::vector<DeserializeItem> items = {
        {"a", 2, first, nullptr}, {"b", 1, nullptr, &refuse}, {"c", 1, nullptr, &third}};
    // After a failure the destinations of earlier items keep their new contents, and later
    // callables are not run. A caller that receives a text must expect partly filled results.
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, buf.data(), buf.size()), "b:setDestFunc failed");
    EXPECT_EQ(first[0], 5);
    EXPECT_EQ(first[1], 6);
    EXPECT_EQ(thirdCalls, 0);

    // The last item ends with fewer than 4 bytes left: it is delivered, then the tail check fails.
    const Bytes shortTail = Cat({Word(2), Bytes{1, 2}, Bytes{0, 0}});
    uint8_t got[2] = {};
    std::vector<DeserializeItem> one = {{"a", 2, got, nullptr}};
    // The item ends at offset 6 of 8, leaving 2 bytes for a 4-byte tail.
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(one, shortTail.data(), shortTail.size()),
              "tail check:sizeSum is larger than bufferSize line90");
    EXPECT_EQ(got[1], 2);
}

TEST(SerializeUtilTest, ReaderLimitsAreInclusive) {
    // An item ending exactly 4 bytes before the end leaves just room for the tail; extra bytes after
    // the tail are ignored; zero-length and any-length items accept what the buffer says.
    const Bytes buf = Cat({Word(0), Word(3), Bytes{1, 2, 3}, TAIL, Bytes{0xFF, 0xFF}});
    uint8_t none = 0xEE;
    uint32_t anyLen = 0;
    SetDestFunc any = [&anyLen](const uint8_t*, uint32_t len) {
        anyLen = len;
        return 0;
    };
    std::vector<DeserializeItem> items = {{"z", 0, &none, nullptr}, {"a", ITEM_SIZE_ANY, nullptr, &any}};
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, buf.data(), buf.size() - 2), "");
    EXPECT_EQ(SerializeUtil::DeserializeFromBuffer(items, buf.data(), buf.size()), "");
    EXPECT_EQ(anyLen, 3u);
    // An item of length 0 leaves its destination byte untouched.
    EXPECT_EQ(none, 0xEE);
}

TEST(SerializeUtilTest, ListsBeyond32BitsAreRefusedWithoutWriting) {
    std::vector<SerializeItem> huge = {{"a", 0xFFFFFFF0u, nullptr, nullptr}, {"b", 0x100, nullptr, nullptr}};
    // The true sum is 0xFFFFFFF0 + 0x100 plus 12 bytes for two lengths and the tail, 0x1000000FC.
    // Cut to 32 bits it would be just 252, so the function returns the largest 32-bit value
    // instead.
    EXPECT_EQ(SerializeUtil::CalcSerializeDataSize(huge), 0xFFFFFFFFu);
    Bytes buf(16, 0xEE);
    // The claimed buffer size equals the capped result, so comparing those two would let the list
    // through; the refusal needs the full sum. It must also come before the first write, as only
    // 16 bytes really exist.
    std::string text = SerializeUtil::SerializeToBuffer(huge, buf.data(), 0xFFFFFFFFu);
    EXPECT_EQ(text.rfind("buffer too small, data size ", 0), 0u) << text;
    EXPECT_EQ(buf, Bytes(16, 0xEE));
}

}  // namespace
}  // namespace vuna
