// Link-time wrappers (-Wl,--wrap=NAME) around the calls the library makes. Each forwards to the
// real call unless a fault of its kind is due.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "dmabufheap.h"
#include "fault_injector.h"
#include "securec.h"

extern "C" {

// Puts a failure switch in front of the system, heap and linker calls. With --wrap=NAME the linker
// sends references to NAME to __wrap_NAME, and __real_NAME reaches the original. Most wrappers ask
// FaultDue, which counts down the skips, uses up the armed fault and sets errno, so a wrapper only
// has to return the call's failure value. The wrapper for freeing heap buffers injects nothing and
// records what was freed.
int __real_memfd_create(const char* name, unsigned int flags);
int __real_ftruncate(int fd, off_t length);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int __real_dup(int fd);
int __real_fcntl(int fd, int cmd, ...);
int __real_DmabufHeapOpen(const char* heapName);
int __real_DmabufHeapBufferAlloc(int heapFd, DmabufHeapBuffer* buffer);
int __real_DmabufHeapBufferSyncStart(unsigned int bufferFd, DmabufHeapBufferSyncType syncType);
int __real_DmabufHeapBufferFree(DmabufHeapBuffer* buffer);
int __real_memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
void* __real_dlopen(const char* file, int mode);
void* __real_dlsym(void* handle, const char* name);

// On an injected failure the real call is not made, so no descriptor comes into being.
int __wrap_memfd_create(const char* name, unsigned int flags) {
    return FaultDue(FAULT_MEMFD_CREATE) ? -1 : __real_memfd_create(name, flags);
}

int __wrap_ftruncate(int fd, off_t length) {
    return FaultDue(FAULT_FTRUNCATE) ? -1 : __real_ftruncate(fd, length);
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
    return FaultDue(FAULT_FALLOCATE) ? -1 : __real_fallocate(fd, mode, offset, length);
}

// The descriptor is tested first so that anonymous mappings, which pass -1, use up neither a skip
// nor the fault.
void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (fd >= 0 && FaultDue(FAULT_MMAP)) {
        return MAP_FAILED;
    }
    return __real_mmap(addr, length, prot, flags, fd, offset);
}

// Shares its slot with the duplicating fcntl commands, so one skip count runs across both.
int __wrap_dup(int fd) {
    return FaultDue(FAULT_DUP) ? -1 : __real_dup(fd);
}

int __wrap_fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);  // every command takes at most one word-sized argument
    va_end(args);
    // The command is tested before FaultDue, or unrelated fcntl calls would consume the fault.
    if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && FaultDue(FAULT_DUP)) {
        return -1;
    }
    return __real_fcntl(fd, cmd, arg);
}

int __wrap_DmabufHeapOpen(const char* heapName) {
    return FaultDue(FAULT_DMABUF_OPEN) ? -1 : __real_DmabufHeapOpen(heapName);
}

int __wrap_DmabufHeapBufferAlloc(int heapFd, DmabufHeapBuffer* buffer) {
    return FaultDue(FAULT_DMABUF_ALLOC) ? -1 : __real_DmabufHeapBufferAlloc(heapFd, buffer);
}

int __wrap_DmabufHeapBufferSyncStart(unsigned int bufferFd, DmabufHeapBufferSyncType syncType) {
    return FaultDue(FAULT_DMABUF_SYNC_START) ? -1 : __real_DmabufHeapBufferSyncStart(bufferFd, syncType);
}

// The result is the error code itself, taken from the errno that FaultDue has just set. Arm it
// with a nonzero error, since 0 would read as success.
int __wrap_memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    return FaultDue(FAULT_MEMCPY_S) ? errno : __real_memcpy_s(dest, destMax, src, count);
}

// FaultReset does not clear this record, so calls keeps counting across tests in one process;
// compare it with a value read beforehand.
static FaultFreedBuffer g_lastFreed;

int __wrap_DmabufHeapBufferFree(DmabufHeapBuffer* buffer) {
    if (buffer != nullptr) {
        // Copied before the real free, so the record shows the fields as the caller passed them. A
        // null buffer is forwarded but not counted.
        g_lastFreed = FaultFreedBuffer{g_lastFreed.calls + 1, buffer->fd,
                                       static_cast<unsigned long long>(buffer->size)};
    }
    return __real_DmabufHeapBufferFree(buffer);
}

FaultFreedBuffer FaultLastFreedBuffer(void) {
    return g_lastFreed;
}

// The linker calls fail for real (a file and a symbol that do not exist), so that dlerror()
// describes the failure as it would.
void* __wrap_dlopen(const char* file, int mode) {
    return __real_dlopen(FaultDue(FAULT_DLOPEN) ? "/nonexistent/vuna-fault-injected.so" : file, mode);
}

// The handle stays the caller's; only the name is swapped, so the lookup itself fails.
void* __wrap_dlsym(void* handle, const char* name) {
    return __real_dlsym(handle, FaultDue(FAULT_DLSYM) ? "vuna_fault_injected_symbol" : name);
}

}  // extern "C"
