// A PROCESS request through an anonymous shared-memory file: written into a new file, read back
// from it as the server would, and closed; beside the bare system calls and copies this takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench_context.h"
#include "dedicated_serializer.h"
#include "engine_contract.h"

namespace vuna::bench {
namespace {

// Times a request made of a fixed-size struct and a variable-size Context as it goes into a
// shared-memory file and comes out again, next to the plain system calls for a file of comparable
// layout. The library case describes both parts as items; the Context is encoded and decoded by
// callbacks instead of through a data pointer. Each iteration starts with a fresh handle and ends
// by closing it, so file creation and release belong to the measured cost.
void HandleOurs(benchmark::State& state) {
    const Context input = MakeContext(static_cast<size_t>(state.range(0)));
    const FixedSizeInfo info{42, 2, 1};
    const GetSrcFunc writeInput = [&input](uint8_t* dest, uint32_t size) {
        return DedicatedSerializer::WriteContextToBuffer(input, dest, size);
    };
    const std::vector<SerializeItem> writeItems{
        {ITEM_FIXED_SIZE_INFO, sizeof(info), &info, nullptr},
        {ITEM_INPUT, DedicatedSerializer::GetContextItemSize(input), nullptr, &writeInput}};
    for (auto _ : state) {
        FixedSizeInfo received{};
        Context decoded;
        // The callback writes into this iteration's decoded, so it is rebuilt together with the
        // read list each time round.
        const SetDestFunc readInput = [&decoded](const uint8_t* src, uint32_t length) {
            return DedicatedSerializer::ReadContextFromBuffer(src, length, decoded);
        };
        const std::vector<DeserializeItem> readItems{
            {ITEM_FIXED_SIZE_INFO, sizeof(received), &received, nullptr},
            {ITEM_INPUT, ITEM_SIZE_ANY, nullptr, &readInput}};
        std::vector<rpc::RpcHandle> handles(1, rpc::RpcHandle{});
        const bool ok = DedicatedSerializer::SerializeToHandle(writeItems, handles[0]) == 0 &&
                        DedicatedSerializer::DeserializeFromHandle(readItems, handles[0]) == 0;
        // Closing comes before the result is checked, so the failure path, which leaves the loop,
        // goes through it as well.
        DedicatedSerializer::CloseRpcHandles(handles);
        if (!ok || received.serviceId != info.serviceId || decoded.Size() != input.Size()) {
            state.SkipWithError("the request did not survive the round trip");
            break;
        }
    }
}

// The file created, sized and reserved, mapped, filled with the encoded bytes and unmapped; mapped
// again, copied out and unmapped; closed.
void HandleFloor(benchmark::State& state) {
    const Context input = MakeContext(static_cast<size_t>(state.range(0)));
    const uint32_t contextSize = DedicatedSerializer::GetContextItemSize(input);
    // A length word before each of the two items and a 4-byte tail: 12 bytes on top of the struct
    // and the encoded Context.
    const size_t size = 4 + sizeof(FixedSizeInfo) + 4 + contextSize + 4;
    std::vector<uint8_t> encoded(size, 0x11);
    std::vector<uint8_t> decoded(size, 0);
    for (auto _ : state) {
        // A new memfd is empty, so ftruncate must set its size before the mapping can be touched;
        // fallocate then reserves the pages, so running out of memory shows up as a failed call
        // here and not as a signal during the copy.
        const int fd = memfd_create("ashmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
            state.SkipWithError("memfd_create, ftruncate or fallocate failed");
            break;
        }
        void* out = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (out == MAP_FAILED) {
            close(fd);
            state.SkipWithError("mmap failed");
            break;
        }
        std::memcpy(out, encoded.data(), size);
        munmap(out, size);
        // The second mapping is made from the same descriptor, so it sees the bytes written
        // through the first one even though that has been unmapped.
        void* in = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (in == MAP_FAILED) {
            close(fd);
            state.SkipWithError("mmap failed");
            break;
        }
        std::memcpy(decoded.data(), in, size);
        munmap(in, size);
        close(fd);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(HandleOurs)->Arg(0)->Arg(16)->Arg(256);
BENCHMARK(HandleFloor)->Arg(0)->Arg(16)->Arg(256);

}  // namespace
}  // namespace vuna::bench
