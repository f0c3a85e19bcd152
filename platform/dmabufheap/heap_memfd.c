/*
 * The emulated heap: buffers are memfd files.
 *
 * The heap descriptor is itself a small memfd holding a 16-byte magic followed by the heap name,
 * sealed against every change, so that it is a real descriptor (closed by DmabufHeapClose, counted
 * like any other) and is recognised from the descriptor alone. Buffer files are named
 * "dmabuf:<heap name>" and sealed against shrinking and growing, never against writing.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap_backend.h"
#include "heap_cleanup.h"

static const char kHeapMagic[16] = "dmabufheap-memfd";
#define HEAP_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)
#define BUFFER_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW)
#define MAX_NAME 63

static int WriteAll(int fd, const char* bytes, size_t len) {
    while (len > 0) {
        ssize_t n = TEMP_FAILURE_RETRY(write(fd, bytes, len));
        if (n <= 0) {
            return n < 0 ? HeapNegErrno() : -EIO;
        }
        bytes += n;
        len -= (size_t)n;
    }
    return 0;
}

static int MemfdOpen(const char* heapName) {
    HEAP_CLEANUP_CLOSE int fd = memfd_create("dmabufheap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return HeapNegErrno();
    }
    int rc = WriteAll(fd, kHeapMagic, sizeof(kHeapMagic));
    if (rc == 0) {
        rc = WriteAll(fd, heapName, strlen(heapName));
    }
    if (rc == 0 && fcntl(fd, F_ADD_SEALS, HEAP_SEALS) != 0) {
        rc = HeapNegErrno();
    }
    return rc != 0 ? rc : HeapTakeFd(&fd);
}

/* Reads the heap name into `name` (MAX_NAME + 1 bytes); 0 when heapFd is an emulated heap. */
static int ReadHeapName(int heapFd, char* name) {
    struct stat st;
    if (fcntl(heapFd, F_GET_SEALS) != HEAP_SEALS || fstat(heapFd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size <= (off_t)sizeof(kHeapMagic) || st.st_size > (off_t)(sizeof(kHeapMagic) + MAX_NAME)) {
        return -EBADF;
    }
    char bytes[sizeof(kHeapMagic) + MAX_NAME];
    size_t len = (size_t)st.st_size;
    if (pread(heapFd, bytes, len, 0) != (ssize_t)len || memcmp(bytes, kHeapMagic, sizeof(kHeapMagic)) != 0) {
        return -EBADF;
    }
    memcpy(name, bytes + sizeof(kHeapMagic), len - sizeof(kHeapMagic));
    name[len - sizeof(kHeapMagic)] = '\0';
    return 0;
}

static int MemfdIsHeap(int heapFd) {
    char name[MAX_NAME + 1];
    return ReadHeapName(heapFd, name) == 0;
}

/* tmpfs reports reserved pages that were never written as holes (SEEK_HOLE), so a buffer nobody
 * has written yet (an output tensor) would look unallocated to a peer that checks. One zero byte
 * per page makes every page data, zero-filled, as memory from a kernel heap is. */
static int WritePages(int fd, uint64_t size) {
    static const char zero = 0;
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t step = page > 0 ? (uint64_t)page : 4096u;
    for (uint64_t offset = 0; offset < size; offset += step) {
        ssize_t n = TEMP_FAILURE_RETRY(pwrite(fd, &zero, 1, (off_t)offset));
        if (n != 1) {
            return n < 0 && errno == ENOSPC ? -ENOMEM : (n < 0 ? HeapNegErrno() : -EIO);
        }
    }
    return 0;
}

/* Sizes the file and reserves its pages, so that a short memory shows here and not as SIGBUS on the
 * first write through a mapping. */
static int SizeBuffer(int fd, uint64_t size) {
    if (ftruncate(fd, (off_t)size) != 0) {
        return HeapNegErrno();
    }
    int rc = TEMP_FAILURE_RETRY(fallocate(fd, 0, 0, (off_t)size));
    if (rc != 0) {
        return errno == ENOSPC ? -ENOMEM : HeapNegErrno();
    }
    rc = WritePages(fd, size);
    if (rc != 0) {
        return rc;
    }
    return fcntl(fd, F_ADD_SEALS, BUFFER_SEALS) == 0 ? 0 : HeapNegErrno();
}

static int MemfdAlloc(int heapFd, DmabufHeapBuffer* buffer) {
    char heapName[MAX_NAME + 1];
    int rc = ReadHeapName(heapFd, heapName);
    if (rc != 0) {
        return rc;
    }
    if (buffer->size > (uint64_t)INT64_MAX) {
        return -EFBIG;
    }
    char fileName[sizeof("dmabuf:") + MAX_NAME];
    snprintf(fileName, sizeof(fileName), "dmabuf:%s", heapName);
    HEAP_CLEANUP_CLOSE int fd = memfd_create(fileName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return HeapNegErrno();
    }
    rc = SizeBuffer(fd, buffer->size);
    if (rc != 0) {
        return rc;
    }
    buffer->fd = (uint32_t)HeapTakeFd(&fd);
    return 0;
}

int MemfdHeapIsBuffer(int bufferFd) {
    int seals = fcntl(bufferFd, F_GET_SEALS);
    return seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && (seals & F_SEAL_WRITE) == 0;
}

const HeapBackendOps kMemfdHeapBackend = {
    DMABUFHEAP_BACKEND_MEMFD,
    MemfdOpen,
    MemfdIsHeap,
    MemfdAlloc,
};
