#include "ashmem_allocator.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cv_log.h"
#include "unique_fd.h"

namespace vuna {

int32_t AshmemAllocator::CreateFd(uint32_t size) {
    // Close-on-exec, so a child the application starts never inherits request data; passing the
    // descriptor to the server is unaffected.
    UniqueFd fd(memfd_create("ashmem", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid()) {
        CV_LOGE("mem fd create fail.");
        return -1;
    }
    // ftruncate reserves nothing: without fallocate the first write into the mapping could kill
    // the process with SIGBUS when memory is short. A failed reservation counts as a failed sizing.
    if (ftruncate(fd.Get(), static_cast<off_t>(size)) == -1 ||
        (size > 0 && fallocate(fd.Get(), 0, 0, static_cast<off_t>(size)) == -1)) {
        CV_LOGE("mem truncat fail.");
        return -1;
    }
    return fd.Release();
}

void AshmemAllocator::DestroyFd(int32_t fd) {
    if (fd >= 0) {
        close(fd);
    }
}

void* AshmemAllocator::Mmap(int32_t fd, uint32_t size) {
    if (fd < 0) {
        return nullptr;
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : address;
}

void AshmemAllocator::Unmap(void* address, uint32_t size) {
    if (address != nullptr) {
        munmap(address, size);
    }
}

}  // namespace vuna
