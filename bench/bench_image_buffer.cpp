// An RGB888 image buffer created and released, beside the system calls the heap makes for a
// buffer of that size (the heap opened once, outside the loop, as the library does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "dmabufheap.h"
#include "engine_tensor.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace vuna::bench {
namespace {

constexpr uint64_t HEAP_HEADROOM = 256;
constexpr uint64_t HEAP_PAGE = 4096;

// The heap length the allocator asks for: the size plus its headroom, in whole pages.
uint64_t HeapLength(uint64_t size) {
    return (size + HEAP_HEADROOM + HEAP_PAGE - 1) & ~(HEAP_PAGE - 1);
}

void ImageBufferOurs(benchmark::State& state) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(1, height, width, IMAGE_FORMAT_RGB888, 0, 0, buffer);  // opens the heap
    buffer.reset();
    for (auto _ : state) {
        VUNA_CreateImageBuffer(1, height, width, IMAGE_FORMAT_RGB888, 0, 0, buffer);
        if (buffer == nullptr) {
            state.SkipWithError("VUNA_CreateImageBuffer failed");
            break;
        }
        buffer.reset();
    }
}

// The emulated heap: a sealed memfd, sized and reserved.
int AllocMemfd(int /*heapFd*/, uint64_t length) {
    UniqueFd fd(memfd_create("dmabuf:system_heap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid() || ftruncate(fd.Get(), static_cast<off_t>(length)) != 0 ||
        fallocate(fd.Get(), 0, 0, static_cast<off_t>(length)) != 0 ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        return -1;
    }
    return fd.Release();
}

// A kernel DMA-BUF heap: one allocation ioctl and the start of CPU access.
int AllocKernel(int heapFd, uint64_t length) {
    dma_heap_allocation_data data{};
    data.len = length;
    data.fd_flags = O_RDWR | O_CLOEXEC;
    if (ioctl(heapFd, DMA_HEAP_IOCTL_ALLOC, &data) != 0) {
        return -1;
    }
    UniqueFd fd(static_cast<int>(data.fd));
    dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW};
    return ioctl(fd.Get(), DMA_BUF_IOCTL_SYNC, &sync) == 0 ? fd.Release() : -1;
}

void ImageBufferFloor(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) * static_cast<uint64_t>(state.range(1)) * 3;
    const uint64_t length = HeapLength(size);
    const int heapFd = DmabufHeapOpen("system_heap");
    const DmabufHeapBackend backend = DmabufHeapGetBackend(heapFd);
    if (backend != DMABUFHEAP_BACKEND_MEMFD && backend != DMABUFHEAP_BACKEND_KERNEL) {
        state.SkipWithError("no heap backend this floor knows");
        DmabufHeapClose(heapFd);
        return;
    }
    const auto alloc = backend == DMABUFHEAP_BACKEND_MEMFD ? AllocMemfd : AllocKernel;
    for (auto _ : state) {
        UniqueFd fd(alloc(heapFd, length));
        const ScopedMapping data = ScopedMapping::Map(fd, size, PROT_READ | PROT_WRITE);
        if (!data.Valid()) {
            state.SkipWithError("allocation or mmap failed");
            break;
        }
    }
    DmabufHeapClose(heapFd);
}

void ImageSizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160});
}

BENCHMARK(ImageBufferOurs)->Apply(ImageSizes);
BENCHMARK(ImageBufferFloor)->Apply(ImageSizes);

}  // namespace
}  // namespace vuna::bench
