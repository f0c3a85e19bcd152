/*
 * Fault injection for the tests of tests/fault.
 *
 * Each call below can be made to fail once: FaultArm(call, skip, error) lets `skip` calls of it
 * pass and makes the next one fail with errno `error` (and the call's own failure value), then
 * lets every later call pass again. The library's own calls are caught by link-time wrapping
 * (-Wl,--wrap, target vuna_fault_wrap); the transport's socket calls, made inside the transport
 * library, by interposition (target vuna_fault_interpose, linked into the test). Thread-safe.
 */
#ifndef VUNA_TEST_FAULT_INJECTOR_H
#define VUNA_TEST_FAULT_INJECTOR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum FaultCall {
    FAULT_MEMFD_CREATE,
    FAULT_FTRUNCATE,
    FAULT_FALLOCATE,
    FAULT_MMAP, /* mappings of a descriptor only: anonymous ones (allocators, stacks) never fail */
    FAULT_DUP,  /* dup and fcntl(F_DUPFD / F_DUPFD_CLOEXEC) */
    FAULT_DMABUF_OPEN,
    FAULT_DMABUF_ALLOC,
    FAULT_DMABUF_SYNC_START,
    FAULT_DLOPEN,
    FAULT_DLSYM,
    FAULT_SENDMSG,
    FAULT_RECVMSG,
    FAULT_MEMCPY_S, /* refuses with the armed error as its result */
    FAULT_CALL_COUNT
} FaultCall;

__attribute__((visibility("default"))) void FaultArm(FaultCall call, unsigned skip, int error);
/* Disarms every call and forgets the counts. */
__attribute__((visibility("default"))) void FaultReset(void);
/* How many times `call` was made to fail since the last reset. */
__attribute__((visibility("default"))) unsigned FaultInjected(FaultCall call);
/* True (once) when an armed fault of `call` is due now; consumes it. Used by the wrappers. */
__attribute__((visibility("default"))) int FaultDue(FaultCall call);

/* The record of the last DmabufHeapBufferFree call that the library's modules made (wrapped like
   the calls above), and how many calls there were, so a test sees what a failure path freed. */
typedef struct FaultFreedBuffer {
    unsigned calls;
    unsigned fd;
    unsigned long long size;
} FaultFreedBuffer;
FaultFreedBuffer FaultLastFreedBuffer(void);

#ifdef __cplusplus
}
#endif

#endif
