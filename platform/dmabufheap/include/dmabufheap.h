/*
 * DMA-buffer heaps.
 *
 * A heap is opened by name and hands out buffers: each buffer is one file descriptor of shared
 * memory that any process holding the descriptor can mmap (MAP_SHARED) and that keeps its length
 * for its whole life. Every descriptor this library creates is close-on-exec.
 *
 * Backends. DmabufHeapOpen picks one when the heap is opened, and every buffer of that heap comes
 * from it:
 *   - kernel ("heap"): the kernel's DMA-BUF heap /dev/dma_heap/<name>; for "system_heap" the
 *     mainline name /dev/dma_heap/system is tried next. Buffers are real dma-buf descriptors
 *     (DMA_HEAP_IOCTL_ALLOC) and the sync calls are DMA_BUF_IOCTL_SYNC.
 *   - udmabuf ("udmabuf"): used when the kernel has no such heap but offers /dev/udmabuf. Buffers
 *     are real dma-bufs made from memfds (sealed against shrinking, never against writing) by
 *     UDMABUF_CREATE, and the sync calls are DMA_BUF_IOCTL_SYNC. Every heap name is served.
 *   - emulated ("memfd"): used when there is neither. Buffers are memfd files of exactly
 *     the asked length, sealed with F_SEAL_SHRINK, F_SEAL_GROW and F_SEAL_SEAL (never against
 *     writing), so a peer that maps one can rely on its length. The sync calls check the descriptor
 *     and do nothing else: the memory is coherent.
 * The kernel backends hand out buffers of the asked length rounded up to whole pages.
 * DmabufHeapGetBackend tells which backend an open heap descriptor belongs to.
 *
 * The environment variable DMABUFHEAP_BACKEND, read by every DmabufHeapOpen, forces a backend:
 * "heap", "memfd" or "udmabuf". A forced backend that is not available, or any other non-empty
 * value, makes DmabufHeapOpen fail; it never falls back. Unset or empty: kernel heap if present,
 * otherwise udmabuf if this user can open /dev/udmabuf, otherwise emulated. A kernel heap that
 * exists but cannot be opened (for example for lack of permission) is an error, not a reason to
 * fall back.
 *
 * Results: 0 (or a descriptor) on success, otherwise a negative errno value. All functions are
 * thread-safe; a buffer record is the caller's and is not shared between threads by this library.
 */
#ifndef VUNA_PLATFORM_DMABUFHEAP_H
#define VUNA_PLATFORM_DMABUFHEAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DMABUFHEAP_API __attribute__((visibility("default")))

/* Name of the environment variable that forces a backend. */
#define DMABUFHEAP_BACKEND_ENV "DMABUFHEAP_BACKEND"

/* Value of DmabufHeapBuffer.fd when the record holds no descriptor (after DmabufHeapBufferFree). */
#define DMABUFHEAP_INVALID_FD 0xFFFFFFFFu

typedef enum DmabufHeapBackend {
    DMABUFHEAP_BACKEND_NONE = 0, /* not a heap descriptor of this library */
    DMABUFHEAP_BACKEND_KERNEL = 1,
    DMABUFHEAP_BACKEND_MEMFD = 2,
    DMABUFHEAP_BACKEND_UDMABUF = 3,
} DmabufHeapBackend;

/* Which CPU access a sync call brackets. */
typedef enum DmabufHeapBufferSyncType {
    DMABUFHEAP_SYNC_READ_WRITE = 1,
    DMABUFHEAP_SYNC_READ = 2,
    DMABUFHEAP_SYNC_WRITE = 3,
} DmabufHeapBufferSyncType;

/* One buffer. On the way into DmabufHeapBufferAlloc: fd 0, size the length in bytes (non-zero),
 * heapFlags 0 (no heap flag is defined). On success fd holds the new buffer's descriptor. */
typedef struct DmabufHeapBuffer {
    uint32_t fd;
    uint64_t size;
    uint64_t heapFlags;
} DmabufHeapBuffer;

/* Opens the heap `heapName` (a plain file name: non-empty, at most 63 bytes, no '/', not "." or
 * ".."). Returns the heap descriptor (close-on-exec), or -EINVAL for a bad name or an unknown
 * forced backend, -ENOENT when a forced backend has no such heap, -ENOTSUP for a backend that is not
 * available, or the error of the failed open. */
DMABUFHEAP_API int DmabufHeapOpen(const char* heapName);

/* The backend of an open heap descriptor, or DMABUFHEAP_BACKEND_NONE for any other descriptor. */
DMABUFHEAP_API DmabufHeapBackend DmabufHeapGetBackend(int heapFd);

/* Allocates buffer->size bytes from the heap and sets buffer->fd. Returns 0, -EBADF when heapFd is
 * not a heap descriptor, -EINVAL for a null record, a size of 0 or non-zero heap flags, -EFBIG when
 * the size is beyond what a file can hold, or the allocation's error (-ENOMEM, ...). On failure the
 * record is unchanged and nothing is left open. Memory content is unspecified until written. */
DMABUFHEAP_API int DmabufHeapBufferAlloc(int heapFd, DmabufHeapBuffer* buffer);

/* Begin / end CPU access to a buffer's mapping. Returns 0, -EINVAL for an unknown sync type, or the
 * error of the sync (-EBADF, -ENOTTY for a descriptor that is no buffer). */
DMABUFHEAP_API int DmabufHeapBufferSyncStart(unsigned int bufferFd, DmabufHeapBufferSyncType syncType);
DMABUFHEAP_API int DmabufHeapBufferSyncEnd(unsigned int bufferFd, DmabufHeapBufferSyncType syncType);

/* Closes the buffer's descriptor and sets buffer->fd to DMABUFHEAP_INVALID_FD and size to 0. Mappings
 * of the buffer stay valid until unmapped. Returns 0, or -EINVAL for a null record or one holding
 * no descriptor. */
DMABUFHEAP_API int DmabufHeapBufferFree(DmabufHeapBuffer* buffer);

/* Closes a heap descriptor. Buffers already allocated stay valid. Returns 0, or -EBADF when heapFd
 * is not a heap descriptor (nothing is closed then). */
DMABUFHEAP_API int DmabufHeapClose(int heapFd);

#ifdef __cplusplus
}
#endif

#endif
