#include "engine_dmabuf_allocator.h"

#include <sys/mman.h>

#include "cv_log.h"
#include "dmabufheap.h"

namespace vuna {
namespace {

constexpr const char* HEAP_NAME = "system_heap";
// Room the heap buffer keeps beyond the requested bytes, and its granule.
constexpr uint64_t HEAP_HEADROOM = 256;
constexpr uint64_t HEAP_PAGE = 4096;

// (size + 256) rounded up to a multiple of 4096, or 0 when that does not fit in 32 bits.
uint64_t HeapLength(uint32_t size) {
    uint64_t length = (static_cast<uint64_t>(size) + HEAP_HEADROOM + HEAP_PAGE - 1) & ~(HEAP_PAGE - 1);
    return length <= UINT32_MAX ? length : 0;
}

}  // namespace

EngineBufManager& EngineBufManager::GetInstance() {
    static EngineBufManager instance;
    return instance;
}

EngineBufManager::~EngineBufManager() {
    BufClose();
}

int32_t EngineBufManager::BufOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heapFd_ < 0) {
        heapFd_ = DmabufHeapOpen(HEAP_NAME);
        if (heapFd_ < 0) {
            CV_LOGE("DmabufOpen failed");
        }
    }
    return heapFd_;
}

void EngineBufManager::BufClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heapFd_ >= 0) {
        if (DmabufHeapClose(heapFd_) != 0) {
            CV_LOGE("DmabufClose faield");
        }
        heapFd_ = -1;
    }
}

EngineAllocator::~EngineAllocator() {
    // Unmapped before the descriptor is closed; the heap descriptor is the manager's.
    data_.Reset();
    bufferFd_.Reset();
    heapFd_ = -1;
    size_ = 0;
}

void EngineAllocator::FreeBuffer(DmabufHeapBuffer& record) {
    static_cast<void>(bufferFd_.Release());
    static_cast<void>(DmabufHeapBufferFree(&record));
}

int32_t EngineAllocator::Allocate(uint32_t size) {
    if (size == 0) {
        CV_LOGE("size is 0");
        return -1;
    }
    DmabufHeapBuffer record = {0, HeapLength(size), 0};
    heapFd_ = EngineBufManager::GetInstance().BufOpen();
    if (heapFd_ < 0) {
        CV_LOGE("Dmabuf open failed");
        return -1;
    }
    // A length of 0 (the rounding overflowed) is refused by the heap like any other bad request.
    if (record.size == 0 || DmabufHeapBufferAlloc(heapFd_, &record) != 0) {
        CV_LOGE("DmabufHeapBufferAlloc failed");
        heapFd_ = -1;
        return -1;
    }
    bufferFd_.Reset(static_cast<int32_t>(record.fd));
    size_ = size;
    if (DmabufHeapBufferSyncStart(record.fd, DMABUFHEAP_SYNC_READ_WRITE) != 0) {
        CV_LOGE("DmabufHeapBufferSyncStart failed");
        FreeBuffer(record);
        return -1;
    }
    data_ = ScopedMapping::Map(bufferFd_, size_, PROT_READ | PROT_WRITE);
    if (!data_.Valid()) {
        FreeBuffer(record);
        CV_LOGE("mmap failed");
        return -1;
    }
    return 0;
}

}  // namespace vuna
