/*
 * Tensor memory: one DMA buffer of the heap "system_heap" per tensor, mapped into this process.
 *
 * EngineBufManager holds the process's one heap descriptor. It opens the heap on first need, keeps
 * it open for the rest of the process once an open succeeded, and tries again on the next need after
 * a failed open. It closes the heap at process exit.
 *
 * EngineAllocator is one allocation, a member of its buffer object and never copied. Allocate takes
 * (size + 256) rounded up to a multiple of 4096 bytes from the heap, begins CPU access once, and maps
 * exactly `size` bytes read-write and shared, so the descriptor reaches the very same memory from any
 * process. Content starts as the heap delivers it. The destructor unmaps and closes the buffer
 * descriptor; the heap stays open for other buffers.
 */
#ifndef VUNA_ENGINE_DMABUF_ALLOCATOR_H
#define VUNA_ENGINE_DMABUF_ALLOCATOR_H

#include <cstdint>
#include <mutex>

#include "dmabufheap.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace vuna {

class EngineBufManager {
public:
    // The process-wide manager, created on first call.
    static EngineBufManager& GetInstance();
    ~EngineBufManager();
    EngineBufManager(const EngineBufManager&) = delete;
    EngineBufManager& operator=(const EngineBufManager&) = delete;

    // The heap descriptor, opening the heap if it is not open; negative when it cannot be opened.
    int32_t BufOpen();
    // Closes the heap if it is open.
    void BufClose();

private:
    EngineBufManager() = default;

    std::mutex mutex_;
    int32_t heapFd_ = -1;
};

class EngineAllocator {
public:
    EngineAllocator() = default;
    ~EngineAllocator();
    EngineAllocator(const EngineAllocator&) = delete;
    EngineAllocator& operator=(const EngineAllocator&) = delete;

    // 0 on success; -1 (logged) on any failure, holding nothing then. Called at most once. Sizes
    // whose rounded heap length does not fit in 32 bits are refused like a failed heap allocation.
    int32_t Allocate(uint32_t size);

    void* GetData() const { return data_.Get(); }
    int32_t GetBufferFd() const { return bufferFd_.Get(); }
    uint32_t GetSize() const { return size_; }

private:
    // Releases the heap buffer of a failed allocation with the record the heap filled in; the heap
    // library closes the descriptor, so the owner lets go of it first.
    void FreeBuffer(DmabufHeapBuffer& record);

    // The mapping of `size_` bytes, then the manager's heap descriptor (a copy, never closed here),
    // the buffer descriptor and the requested size.
    ScopedMapping data_;
    int32_t heapFd_ = -1;
    UniqueFd bufferFd_;
    uint32_t size_ = 0;
};

}  // namespace vuna

#endif
