/* The kernel's DMA-BUF heaps under /dev/dma_heap. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/dma-heap.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap_backend.h"

/* Maps heap names to device nodes and allocations to ioctls, keeping no state between calls: a
   heap is recognised later by the path its descriptor links to. */
#define HEAP_DIR "/dev/dma_heap/"

static int OpenHeapNode(const char* name) {
    /* sizeof counts the terminating NUL, so 15 + 64 = 79 bytes hold the 14-byte prefix and a name
       of up to 64 bytes; a longer one gives -EINVAL, not a truncated path. */
    char path[sizeof(HEAP_DIR) + 64];
    int n = snprintf(path, sizeof(path), HEAP_DIR "%s", name);
    if (n < 0 || (size_t)n >= sizeof(path)) {
        return -EINVAL;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : HeapNegErrno();
}

/* Opens /dev/dma_heap/<heapName> as asked. Only when the name asked for is "system_heap" and no
 * node of that name exists is /dev/dma_heap/system opened instead; any other name has no
 * fallback. */
static int KernelOpen(const char* heapName) {
    int fd = OpenHeapNode(heapName);
    /* Other errors, such as -EACCES, are returned without trying the second name. */
    if (fd == -ENOENT && strcmp(heapName, "system_heap") == 0) {
        fd = OpenHeapNode("system");
    }
    return fd;
}

static int KernelIsHeap(int heapFd) {
    struct stat st;
    if (fstat(heapFd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return 0;
    }
    char link[32];
    char target[sizeof(HEAP_DIR) + 64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", heapFd);
    /* readlink adds no NUL, so one byte is held back for it; a truncated target still has the
       whole prefix. */
    ssize_t len = readlink(link, target, sizeof(target) - 1);
    if (len <= 0) {
        return 0;
    }
    target[len] = '\0';
    return strncmp(target, HEAP_DIR, sizeof(HEAP_DIR) - 1) == 0;
}

static int KernelAlloc(int heapFd, DmabufHeapBuffer* buffer) {
    struct dma_heap_allocation_data data;
    /* The kernel rejects a request whose fd field is not zero on entry. */
    memset(&data, 0, sizeof(data));
    data.len = buffer->size;
    data.fd_flags = O_RDWR | O_CLOEXEC;
    data.heap_flags = buffer->heapFlags;
    int rc;
    do {
        rc = ioctl(heapFd, DMA_HEAP_IOCTL_ALLOC, &data);
    } while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    if (rc != 0) {
        return HeapNegErrno();
    }
    /* Set only on success, so a failed call leaves the record unchanged. */
    buffer->fd = data.fd;
    return 0;
}

const HeapBackendOps kKernelHeapBackend = {
    DMABUFHEAP_BACKEND_KERNEL,
    KernelOpen,
    KernelIsHeap,
    KernelAlloc,
};
