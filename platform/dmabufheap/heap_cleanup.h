/*
 * The one way the heap backends release a descriptor on their error paths: a local declared
 * HEAP_CLEANUP_CLOSE is closed when it goes out of scope (once, never retried, errno kept), unless
 * HeapTakeFd handed it on first. A negative value (no descriptor, or a -errno result) is left alone.
 */
#ifndef VUNA_PLATFORM_DMABUFHEAP_HEAP_CLEANUP_H
#define VUNA_PLATFORM_DMABUFHEAP_HEAP_CLEANUP_H

#include <errno.h>
#include <unistd.h>

static inline void HeapCloseFd(int* fd) {
    if (*fd >= 0) {
        const int saved = errno;
        close(*fd);
        errno = saved;
    }
}

#define HEAP_CLEANUP_CLOSE __attribute__((cleanup(HeapCloseFd)))

/* The descriptor, which the cleanup no longer closes. */
static inline int HeapTakeFd(int* fd) {
    const int taken = *fd;
    *fd = -1;
    return taken;
}

#endif
