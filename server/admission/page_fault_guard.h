/*
 * The guard over the client memfd mappings of a worker process: a store (or load) by the worker's
 * own code into a page missing from the file (one the client punched out after the checks found
 * none) raises SIGBUS instead of allocating a page that would be charged to the service. Nothing
 * handles that SIGBUS: it ends the worker, and only it, and the broker answers its client (-103)
 * and logs how it ended. A system call that would fault such a page in (a read into the mapping)
 * fails with EFAULT instead.
 *
 * Built on one userfaultfd per process in SIGBUS mode (UFFD_FEATURE_SIGBUS), for faults taken in
 * user mode only (UFFD_USER_MODE_ONLY: an unprivileged process may create it whatever
 * vm.unprivileged_userfaultfd says; Linux 5.11 and later), registered for missing pages on each
 * guarded mapping. The registration lasts as long as the mapping: a kept mapping stays guarded
 * across commands. Pages present when a mapping is used (written, or reserved with fallocate and
 * not yet written) fault as before. Where the kernel, or a system call filter, offers no
 * userfaultfd, mappings go unguarded; the broker says so once, with LogSupport.
 */
#ifndef AIENGINE_PAGE_FAULT_GUARD_H
#define AIENGINE_PAGE_FAULT_GUARD_H

#include <cstddef>

namespace aiengine {

class PageFaultGuard {
public:
    // Opens the process's guard (once: later calls say whether it is open). Call it before a
    // system call filter may refuse it and before threads exist. False, with `error` set to the
    // errno, where none can be had.
    static bool Open(int* error = nullptr);
    static bool IsOpen();
    // Guards the mapping of a memfd at `address` (page-aligned) of `length` bytes, rounded up to
    // whole pages. False when no guard is open or the kernel will not guard that mapping.
    static bool Guard(void* address, size_t length);
    // Closes the guard; mappings guarded until then stop being guarded.
    static void Close();
    // Whether a process here can guard its mappings, found with a guard of its own made and
    // closed; one log line when it cannot.
    static void LogSupport();
};

}  // namespace aiengine

#endif
