/* The heap API: backend choice, record checks and the buffer operations common to all backends. */
#define _GNU_SOURCE
#include "dmabufheap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "heap_backend.h"

/* Reads errno, so it must be called right after the failing call, before anything else can change
   it. When errno is 0 the result is -EIO, so a failure can't come back as 0 and pass for success. */
int HeapNegErrno(void) {
    return errno > 0 ? -errno : -EIO;
}

/* Backends by the name DMABUFHEAP_BACKEND uses. */
typedef struct ForcedBackend {
    const char* name;
    const HeapBackendOps* ops;
} ForcedBackend;

static const ForcedBackend kForcedBackends[] = {
    {"heap", &kKernelHeapBackend},
    {"memfd", &kMemfdHeapBackend},
    {"udmabuf", &kUdmabufHeapBackend},
};

/* BackendOf asks in this order and takes the first backend that claims the descriptor. */
static const HeapBackendOps* const kAllBackends[] = {&kKernelHeapBackend, &kUdmabufHeapBackend,
                                                     &kMemfdHeapBackend};

static int ValidHeapName(const char* name) {
    if (name == NULL) {
        return 0;
    }
    /* The scan stops at 64 bytes, so a longer name yields 64 and is refused: 1 to 63 characters
       pass. Without a slash, "." or "..", the name stays a single path component. */
    size_t len = strnlen(name, 64);
    return len > 0 && len < 64 && strchr(name, '/') == NULL && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

/* A forced backend has no fallback: its own error goes back to the caller, and an unknown name
   gives -EINVAL. */
static int OpenForced(const char* backend, const char* heapName) {
    for (size_t i = 0; i < sizeof(kForcedBackends) / sizeof(kForcedBackends[0]); ++i) {
        if (strcmp(backend, kForcedBackends[i].name) == 0) {
            const HeapBackendOps* ops = kForcedBackends[i].ops;
            return ops != NULL ? ops->open(heapName) : -ENOTSUP;
        }
    }
    return -EINVAL;
}

/* The kernel heap when it exists; when the kernel has no such heap at all, dma-bufs made by udmabuf,
 * and the emulated heap where this user cannot have those either (udmabuf improves on the emulated
 * heap, it is not required). */
static int OpenAuto(const char* heapName) {
    int fd = kKernelHeapBackend.open(heapName);
    /* Only errors that mean absence lead on to udmabuf. Others, such as -EACCES on an existing
       heap, are returned, so a permission problem isn't hidden by a different kind of memory. */
    if (fd == -ENOENT || fd == -ENODEV || fd == -ENXIO || fd == -ENOTDIR) {
        fd = kUdmabufHeapBackend.open(heapName);
        if (fd == -ENOTSUP || fd == -EACCES || fd == -EPERM) {
            fd = kMemfdHeapBackend.open(heapName);
        }
    }
    return fd;
}

int DmabufHeapOpen(const char* heapName) {
    if (!ValidHeapName(heapName)) {
        return -EINVAL;
    }
    const char* forced = getenv(DMABUFHEAP_BACKEND_ENV);
    /* An empty variable counts as unset. */
    if (forced != NULL && forced[0] != '\0') {
        return OpenForced(forced, heapName);
    }
    return OpenAuto(heapName);
}

/* The backend is worked out from the descriptor on each call, so no record of open heaps has to be
   kept in step with closes. */
static const HeapBackendOps* BackendOf(int heapFd) {
    if (heapFd < 0) {
        return NULL;
    }
    for (size_t i = 0; i < sizeof(kAllBackends) / sizeof(kAllBackends[0]); ++i) {
        if (kAllBackends[i]->isHeap(heapFd)) {
            return kAllBackends[i];
        }
    }
    return NULL;
}

DmabufHeapBackend DmabufHeapGetBackend(int heapFd) {
    const HeapBackendOps* ops = BackendOf(heapFd);
    return ops != NULL ? ops->id : DMABUFHEAP_BACKEND_NONE;
}

int DmabufHeapBufferAlloc(int heapFd, DmabufHeapBuffer* buffer) {
    if (buffer == NULL || buffer->size == 0 || buffer->heapFlags != 0) {
        return -EINVAL;
    }
    const HeapBackendOps* ops = BackendOf(heapFd);
    if (ops == NULL) {
        return -EBADF;
    }
    /* The backend fills a copy, so a failed allocation leaves the caller's buffer unchanged. */
    DmabufHeapBuffer out = *buffer;
    int rc = ops->alloc(heapFd, &out);
    if (rc == 0) {
        *buffer = out;
    }
    return rc;
}

static int SyncFlags(DmabufHeapBufferSyncType syncType, uint64_t* flags) {
    switch (syncType) {
        case DMABUFHEAP_SYNC_READ_WRITE:
            *flags = DMA_BUF_SYNC_RW;
            return 0;
        case DMABUFHEAP_SYNC_READ:
            *flags = DMA_BUF_SYNC_READ;
            return 0;
        case DMABUFHEAP_SYNC_WRITE:
            *flags = DMA_BUF_SYNC_WRITE;
            return 0;
    }
    /* Reached by values outside the enum, which C lets a caller pass. */
    return -EINVAL;
}

/* Emulated buffers are ordinary coherent memory: a sync only checks the descriptor. */
static int Sync(unsigned int bufferFd, DmabufHeapBufferSyncType syncType, uint64_t phase) {
    uint64_t flags = 0;
    if (SyncFlags(syncType, &flags) != 0) {
        return -EINVAL;
    }
    /* A larger value would turn negative in the cast to int. */
    if (bufferFd > (unsigned int)INT32_MAX) {
        return -EBADF;
    }
    int fd = (int)bufferFd;
    if (MemfdHeapIsBuffer(fd)) {
        return 0;
    }
    /* Phase and direction are separate bits: ending a write gives 4 | 2 = 6. */
    struct dma_buf_sync sync = {phase | flags};
    int rc;
    /* The ioctl can be interrupted before it has done its work, so it is repeated until it
       succeeds or fails for another reason. */
    do {
        rc = ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
    } while (rc != 0 && (errno == EINTR || errno == EAGAIN));
    return rc == 0 ? 0 : HeapNegErrno();
}

int DmabufHeapBufferSyncStart(unsigned int bufferFd, DmabufHeapBufferSyncType syncType) {
    return Sync(bufferFd, syncType, DMA_BUF_SYNC_START);
}

int DmabufHeapBufferSyncEnd(unsigned int bufferFd, DmabufHeapBufferSyncType syncType) {
    return Sync(bufferFd, syncType, DMA_BUF_SYNC_END);
}

int DmabufHeapBufferFree(DmabufHeapBuffer* buffer) {
    if (buffer == NULL || buffer->fd > (uint32_t)INT32_MAX) {
        return -EINVAL;
    }
    /* Never retried: after EINTR the descriptor is gone either way. */
    close((int)buffer->fd);
    buffer->fd = DMABUFHEAP_INVALID_FD;
    /* With size 0, DmabufHeapBufferAlloc refuses this struct until the caller sets a size again. */
    buffer->size = 0;
    return 0;
}

int DmabufHeapClose(int heapFd) {
    /* A descriptor that no backend claims is left open. */
    if (BackendOf(heapFd) == NULL) {
        return -EBADF;
    }
    close(heapFd);
    return 0;
}
