/*
 * Anonymous shared-memory files for item buffers: thin wrappers over memfd_create, ftruncate,
 * mmap, munmap and close. Files are named "ashmem", close-on-exec and allow sealing (no seal is
 * applied here). Mappings are read-write, MAP_SHARED, from offset 0.
 */
#ifndef VUNA_ASHMEM_ALLOCATOR_H
#define VUNA_ASHMEM_ALLOCATOR_H

#include <cstdint>

namespace vuna {

class AshmemAllocator {
public:
    AshmemAllocator() = delete;

    // A new file of `size` bytes (reading as zeros, its pages reserved), or -1 (logged).
    static int32_t CreateFd(uint32_t size);
    // Closes fd when fd >= 0; negative descriptors are ignored.
    static void DestroyFd(int32_t fd);
    // Maps `size` bytes of fd; null for a negative fd or a failed mapping.
    static void* Mmap(int32_t fd, uint32_t size);
    // Unmaps; a null address is ignored.
    static void Unmap(void* address, uint32_t size);
};

}  // namespace vuna

#endif
