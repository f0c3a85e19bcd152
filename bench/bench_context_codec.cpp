// The Context codec: encode into a buffer and decode into a new Context, beside a copy of the
// encoded bytes and the strings any decoder has to build.
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>
#include <vector>

#include "bench_context.h"
#include "byte_coding.h"
#include "dedicated_serializer.h"

namespace vuna::bench {
namespace {

void ContextOurs(benchmark::State& state) {
    const Context input = MakeContext(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> buffer(DedicatedSerializer::GetContextItemSize(input), 0);
    for (auto _ : state) {
        const uint32_t size = DedicatedSerializer::GetContextItemSize(input);
        Context output;
        if (DedicatedSerializer::WriteContextToBuffer(input, buffer.data(), size) != 0 ||
            DedicatedSerializer::ReadContextFromBuffer(buffer.data(), size, output) != 0 ||
            output.Size() != input.Size()) {
            state.SkipWithError("the Context did not survive the round trip");
            break;
        }
        benchmark::DoNotOptimize(output);
    }
}

// memcpy of the encoded bytes, then one key and one value string per entry, taken from the copy.
void ContextFloor(benchmark::State& state) {
    const Context input = MakeContext(static_cast<size_t>(state.range(0)));
    const uint32_t size = DedicatedSerializer::GetContextItemSize(input);
    std::vector<uint8_t> encoded(size, 0);
    DedicatedSerializer::WriteContextToBuffer(input, encoded.data(), size);
    std::vector<uint8_t> copy(size, 0);
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(input.Size());
    for (auto _ : state) {
        std::memcpy(copy.data(), encoded.data(), size);
        benchmark::ClobberMemory();
        const uint8_t* cursor = copy.data() + 4;
        for (size_t i = 0; i < input.Size(); ++i) {
            const uint32_t keyLength = LoadU32(cursor);
            const char* key = reinterpret_cast<const char*>(cursor + 4);
            cursor += 4 + keyLength;
            const uint32_t valueLength = LoadU32(cursor);
            const char* value = reinterpret_cast<const char*>(cursor + 4);
            cursor += 4 + valueLength;
            pairs.emplace_back(std::string(key, keyLength), std::string(value, valueLength));
        }
        benchmark::DoNotOptimize(pairs.data());
        benchmark::ClobberMemory();
        pairs.clear();
    }
}

BENCHMARK(ContextOurs)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(ContextFloor)->Arg(4)->Arg(16)->Arg(64);

}  // namespace
}  // namespace vuna::bench
