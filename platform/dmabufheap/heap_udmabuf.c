/*
 * The udmabuf heap: real dma-bufs made from memfd files by the kernel's /dev/udmabuf.
 *
 * For kernels that offer /dev/udmabuf but no DMA-BUF heap. The heap descriptor is /dev/udmabuf
 * itself. Each buffer starts as a memfd of the asked length rounded up to whole pages (udmabuf
 * takes whole pages only, as the kernel heaps do), sealed against shrinking and growing but never
 * against writing, which is what UDMABUF_CREATE demands. The kernel turns it into a dma-buf that
 * holds the memfd's pages; the memfd descriptor is closed before the call returns, so the caller
 * owns exactly one descriptor, the dma-buf's, and the sync calls are the real DMA_BUF_IOCTL_SYNC.
 * The kernel limits one udmabuf to udmabuf.size_limit_mb (64 MiB unless configured otherwise);
 * larger requests fail with the kernel's error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/udmabuf.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap_backend.h"
#include "heap_cleanup.h"

#define UDMABUF_DEVICE "/dev/udmabuf"
#define BUFFER_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW)

/* The heap name only has to be valid (checked by the caller): /dev/udmabuf serves every name. */
static int UdmabufOpen(const char* heapName) {
    (void)heapName;
    int fd = open(UDMABUF_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        return fd;
    }
    /* No device: this backend is not available, which is not the same as a missing heap. */
    return errno == ENOENT || errno == ENODEV || errno == ENXIO ? -ENOTSUP : HeapNegErrno();
}

static int UdmabufIsHeap(int heapFd) {
    struct stat fdStat;
    struct stat deviceStat;
    return fstat(heapFd, &fdStat) == 0 && S_ISCHR(fdStat.st_mode) && stat(UDMABUF_DEVICE, &deviceStat) == 0 &&
           S_ISCHR(deviceStat.st_mode) && fdStat.st_rdev == deviceStat.st_rdev;
}

/* The asked size rounded up to whole pages; 0 when that does not fit in a file length. */
static uint64_t PageRounded(uint64_t size) {
    long page = sysconf(_SC_PAGESIZE);
    uint64_t pageSize = page > 0 ? (uint64_t)page : 4096u;
    if (size > (uint64_t)INT64_MAX - (pageSize - 1)) {
        return 0;
    }
    return (size + pageSize - 1) / pageSize * pageSize;
}

/* A memfd of `length` bytes with its pages reserved, sealed as UDMABUF_CREATE wants. */
static int SealedMemfd(uint64_t length) {
    HEAP_CLEANUP_CLOSE int fd = memfd_create("dmabuf:udmabuf", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return HeapNegErrno();
    }
    int rc = ftruncate(fd, (off_t)length) == 0 ? 0 : HeapNegErrno();
    if (rc == 0 && TEMP_FAILURE_RETRY(fallocate(fd, 0, 0, (off_t)length)) != 0) {
        rc = errno == ENOSPC ? -ENOMEM : HeapNegErrno();
    }
    if (rc == 0 && fcntl(fd, F_ADD_SEALS, BUFFER_SEALS) != 0) {
        rc = HeapNegErrno();
    }
    return rc != 0 ? rc : HeapTakeFd(&fd);
}

static int UdmabufAlloc(int heapFd, DmabufHeapBuffer* buffer) {
    uint64_t length = PageRounded(buffer->size);
    if (length == 0) {
        return -EFBIG;
    }
    /* The dma-buf keeps the pages: the memfd descriptor goes when this returns, whatever the result. */
    HEAP_CLEANUP_CLOSE int memfd = SealedMemfd(length);
    if (memfd < 0) {
        return memfd;
    }
    struct udmabuf_create create = {(uint32_t)memfd, UDMABUF_FLAGS_CLOEXEC, 0, length};
    int dmabuf = TEMP_FAILURE_RETRY(ioctl(heapFd, UDMABUF_CREATE, &create));
    if (dmabuf < 0) {
        return HeapNegErrno();
    }
    buffer->fd = (uint32_t)dmabuf;
    return 0;
}

const HeapBackendOps kUdmabufHeapBackend = {
    DMABUFHEAP_BACKEND_UDMABUF,
    UdmabufOpen,
    UdmabufIsHeap,
    UdmabufAlloc,
};
