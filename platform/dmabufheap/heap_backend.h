/*
 * What every heap backend provides. A backend owns the kind of descriptor its open returns and
 * recognises it again from the descriptor alone, so no registry of open heaps is kept.
 */
#ifndef VUNA_PLATFORM_DMABUFHEAP_HEAP_BACKEND_H
#define VUNA_PLATFORM_DMABUFHEAP_HEAP_BACKEND_H

#include "dmabufheap.h"

typedef struct HeapBackendOps {
    DmabufHeapBackend id;
    /* Heap descriptor (close-on-exec), or a negative errno value; -ENOENT when there is no such heap. */
    int (*open)(const char* heapName);
    /* Non-zero when heapFd was returned by this backend's open. */
    int (*isHeap)(int heapFd);
    /* Called with a checked record (size > 0, heapFlags 0); sets buffer->fd, or returns -errno. */
    int (*alloc)(int heapFd, DmabufHeapBuffer* buffer);
} HeapBackendOps;

extern const HeapBackendOps kKernelHeapBackend;
extern const HeapBackendOps kMemfdHeapBackend;
extern const HeapBackendOps kUdmabufHeapBackend;

/* Non-zero when bufferFd is a buffer of the emulated heap (a memfd sealed against shrinking). */
int MemfdHeapIsBuffer(int bufferFd);

/* The current errno as a negative value (never 0). */
int HeapNegErrno(void);

#endif
