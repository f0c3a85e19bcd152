// The item buffer: one large item, and many small ones, written and read back, beside the copies
// that any encoding of the same bytes has to make.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "byte_coding.h"
#include "serialize_util.h"

namespace vuna::bench {
namespace {

// Measures writing a list of described items into one flat buffer and reading them back, against
// hand-written copies of the same number of payload bytes. The library cases build their item
// lists and size the buffer once, so the timed loop holds only the write and the read. An empty
// string from either call counts as success, and the destination is compared with the source after
// the loop, outside the timing. The floor cases use the same counts and sizes, so each pair can be
// read side by side.
constexpr uint32_t SMALL_ITEM = 16;

void ItemsOurs(benchmark::State& state) {
    const auto bytes = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> source(bytes, 0x5a);
    std::vector<uint8_t> dest(bytes, 0);
    // The items hold raw pointers into source and dest, so neither vector may be resized or
    // destroyed while the lists are in use.
    const std::vector<SerializeItem> writeItems{{"payload", bytes, source.data(), nullptr}};
    const std::vector<DeserializeItem> readItems{{"payload", bytes, dest.data(), nullptr}};
    const uint32_t size = SerializeUtil::CalcSerializeDataSize(writeItems);
    std::vector<uint8_t> buffer(size, 0);
    for (auto _ : state) {
        std::string written = SerializeUtil::SerializeToBuffer(writeItems, buffer.data(), size);
        std::string read = SerializeUtil::DeserializeFromBuffer(readItems, buffer.data(), size);
        if (!written.empty() || !read.empty()) {
            state.SkipWithError((written + read).c_str());
            break;
        }
        benchmark::ClobberMemory();
    }
    // dest starts as zeros and source as 0x5a, so a read that reported success without copying
    // anything would show up here.
    if (dest != source) {
        state.SkipWithError("the item did not survive the round trip");
    }
}

// The same bytes copied into a buffer and out again.
void ItemsFloor(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(bytes, 0x5a);
    std::vector<uint8_t> dest(bytes, 0);
    // The 8 extra bytes leave 4 in front of the payload and 4 behind it; the copies start at
    // offset 4, matching the place of a single item after its length word.
    std::vector<uint8_t> buffer(bytes + 8, 0);
    for (auto _ : state) {
        std::memcpy(buffer.data() + 4, source.data(), bytes);
        benchmark::ClobberMemory();
        std::memcpy(dest.data(), buffer.data() + 4, bytes);
        benchmark::ClobberMemory();
    }
}

void SmallItemsOurs(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(count * SMALL_ITEM, 0x33);
    std::vector<uint8_t> dest(count * SMALL_ITEM, 0);
    std::vector<SerializeItem> writeItems;
    std::vector<DeserializeItem> readItems;
    for (size_t i = 0; i < count; ++i) {
        // Item i covers bytes i * 16 to i * 16 + 15 in both source and dest, so item 3 starts at
        // byte 48. Both vectors have their final size before the loop, which keeps these pointers
        // valid.
        writeItems.push_back({"item", SMALL_ITEM, source.data() + i * SMALL_ITEM, nullptr});
        readItems.push_back({"item", SMALL_ITEM, dest.data() + i * SMALL_ITEM, nullptr});
    }
    const uint32_t size = SerializeUtil::CalcSerializeDataSize(writeItems);
    std::vector<uint8_t> buffer(size, 0);
    for (auto _ : state) {
        std::string written = SerializeUtil::SerializeToBuffer(writeItems, buffer.data(), size);
        std::string read = SerializeUtil::DeserializeFromBuffer(readItems, buffer.data(), size);
        if (!written.empty() || !read.empty()) {
            state.SkipWithError((written + read).c_str());
            break;
        }
        benchmark::ClobberMemory();
    }
    if (dest != source) {
        state.SkipWithError("the items did not survive the round trip");
    }
}

// Per item a length word and a memcpy call in, then a length check and a memcpy call out; the
// item size is opaque to the compiler, so every copy is a real call as in the library.
void SmallItemsFloor(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(count * SMALL_ITEM, 0x33);
    std::vector<uint8_t> dest(count * SMALL_ITEM, 0);
    // Each item takes a 4-byte length and 16 bytes of data, and one 4-byte tail follows: 16 items
    // need 16 * 20 + 4 = 324 bytes.
    std::vector<uint8_t> buffer(count * (4 + SMALL_ITEM) + 4, 0);
    uint32_t length = SMALL_ITEM;
    benchmark::DoNotOptimize(length);
    for (auto _ : state) {
        uint8_t* out = buffer.data();
        for (size_t i = 0; i < count; ++i, out += 4 + length) {
            StoreU32(out, length);
            std::memcpy(out + 4, source.data() + i * length, length);
        }
        StoreU32(out, ITEM_BUFFER_TAIL_MAGIC);
        benchmark::ClobberMemory();
        const uint8_t* in = buffer.data();
        for (size_t i = 0; i < count; ++i, in += 4 + length) {
            if (LoadU32(in) != length) {
                state.SkipWithError("length word lost");
            }
            std::memcpy(dest.data() + i * length, in + 4, length);
        }
        // After the loop, in stands on the tail word, at offset 320 for 16 items. DoNotOptimize
        // keeps the load and the comparison although nothing uses the result.
        benchmark::DoNotOptimize(LoadU32(in) == ITEM_BUFFER_TAIL_MAGIC);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(ItemsOurs)->Arg(4096)->Arg(65536)->Arg(1048576);
BENCHMARK(ItemsFloor)->Arg(4096)->Arg(65536)->Arg(1048576);
BENCHMARK(SmallItemsOurs)->Arg(16)->Arg(64)->Arg(256);
BENCHMARK(SmallItemsFloor)->Arg(16)->Arg(64)->Arg(256);

}  // namespace
}  // namespace vuna::bench
