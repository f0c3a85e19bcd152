// The two files of a command, as the threads of one process handle them, without any peer:
//  - CommandFilesMapped: a new 4 KiB memfd is created, sized, reserved, written through a
//    MAP_SHARED mapping, unmapped and closed (the request); then a second 4 KiB file, made once
//    per thread, is mapped, read and unmapped (the reply). Two mmap and two munmap per iteration.
//  - CommandFilesPwrite: the same files written with pwrite and read with pread; no mapping.
// Each thread has its own files, so nothing is shared but the process's memory map: the gap
// between the two cases at 2 and 4 threads is what mapping and unmapping per command costs when
// the threads of one process do it at once (the mmap lock, and the TLB shootdown every munmap
// sends to the CPUs running the other threads).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "scoped_mapping.h"
#include "thread_counts.h"
#include "unique_fd.h"

namespace vuna::bench {
namespace {

constexpr size_t FILE_BYTES = 4096;
constexpr uint8_t REQUEST_BYTE = 0x42;
constexpr uint8_t REPLY_BYTE = 0x24;

// A new memfd of FILE_BYTES, sized and reserved as the library makes its request files; an
// invalid owner on failure.
UniqueFd ReservedMemfd() {
    UniqueFd fd(memfd_create("ashmem", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid() || ftruncate(fd.Get(), static_cast<off_t>(FILE_BYTES)) != 0 ||
        fallocate(fd.Get(), 0, 0, static_cast<off_t>(FILE_BYTES)) != 0) {
        return UniqueFd();
    }
    return fd;
}

// The reply file a thread reads in every iteration, filled once; an invalid owner on failure.
UniqueFd ReplyFile() {
    UniqueFd fd = ReservedMemfd();
    uint8_t bytes[FILE_BYTES];
    std::memset(bytes, REPLY_BYTE, sizeof(bytes));
    if (!fd.Valid() || pwrite(fd.Get(), bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return UniqueFd();
    }
    return fd;
}

// The request written through a mapping; false on failure.
bool WriteMapped() {
    UniqueFd fd = ReservedMemfd();
    if (!fd.Valid()) {
        return false;
    }
    ScopedMapping map = ScopedMapping::Map(fd, FILE_BYTES, PROT_READ | PROT_WRITE);
    if (!map.Valid()) {
        return false;
    }
    std::memset(map.Get(), REQUEST_BYTE, FILE_BYTES);
    benchmark::ClobberMemory();
    return true;
}

// The reply read through a mapping into `into`; false on failure.
bool ReadMapped(int reply, uint8_t* into) {
    ScopedMapping map = ScopedMapping::Map(reply, FILE_BYTES, PROT_READ);
    if (!map.Valid()) {
        return false;
    }
    std::memcpy(into, map.Get(), FILE_BYTES);
    return true;
}

// The request written with pwrite from `from`; false on failure.
bool WritePlain(const uint8_t* from) {
    UniqueFd fd = ReservedMemfd();
    return fd.Valid() && pwrite(fd.Get(), from, FILE_BYTES, 0) == static_cast<ssize_t>(FILE_BYTES);
}

bool ReadPlain(int reply, uint8_t* into) {
    return pread(reply, into, FILE_BYTES, 0) == static_cast<ssize_t>(FILE_BYTES);
}

// Skips the case when the last reply read back is not the bytes the reply file was filled with.
void CheckReply(benchmark::State& state, const uint8_t* received) {
    if (!state.error_occurred() && state.iterations() > 0 &&
        (received[0] != REPLY_BYTE || received[FILE_BYTES - 1] != REPLY_BYTE)) {
        state.SkipWithError("the reply read back differs from the file");
    }
}

void CommandFilesMapped(benchmark::State& state) {
    const UniqueFd reply = ReplyFile();
    if (!reply.Valid()) {
        state.SkipWithError("could not make the reply file");
        return;
    }
    uint8_t received[FILE_BYTES] = {};
    for (auto _ : state) {
        if (!WriteMapped() || !ReadMapped(reply.Get(), received)) {
            state.SkipWithError("a file could not be made, mapped or read");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
    CheckReply(state, received);
}

void CommandFilesPwrite(benchmark::State& state) {
    const UniqueFd reply = ReplyFile();
    if (!reply.Valid()) {
        state.SkipWithError("could not make the reply file");
        return;
    }
    uint8_t request[FILE_BYTES];
    std::memset(request, REQUEST_BYTE, sizeof(request));
    uint8_t received[FILE_BYTES] = {};
    for (auto _ : state) {
        if (!WritePlain(request) || !ReadPlain(reply.Get(), received)) {
            state.SkipWithError("a file could not be made, written or read");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
    CheckReply(state, received);
}

BENCHMARK(CommandFilesMapped)->Apply(ApplyThreadCounts)->UseRealTime();
BENCHMARK(CommandFilesPwrite)->Apply(ApplyThreadCounts)->UseRealTime();

}  // namespace
}  // namespace vuna::bench
