/*
 * Registers mappings with one process-wide userfaultfd, so that touching a missing page raises
 * SIGBUS. Open must succeed before Guard can register anything; both share the descriptor in Held,
 * which Close resets.
 */
#include "page_fault_guard.h"

#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "scoped_mapping.h"
#include "server_log.h"
#include "unique_fd.h"

namespace aiengine {
namespace {

#ifndef UFFD_USER_MODE_ONLY
// For older headers. A kernel that does not know the flag rejects the call, and Make then returns
// an invalid descriptor.
#define UFFD_USER_MODE_ONLY 1
#endif

vuna::UniqueFd& Held() {
    static vuna::UniqueFd guard;
    return guard;
}

// A userfaultfd in SIGBUS mode for user-mode faults; invalid, with errno set, where none can be had.
vuna::UniqueFd Make() {
#ifdef SYS_userfaultfd
    vuna::UniqueFd fd(
        static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY)));
    if (!fd.Valid()) {
        return fd;
    }
    // The UFFDIO_API handshake has to come before any range is registered on the descriptor.
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_SIGBUS;
    if (ioctl(fd.Get(), UFFDIO_API, &api) != 0) {
        fd.Reset();
        return fd;
    }
    if ((api.features & UFFD_FEATURE_SIGBUS) == 0) {
        fd.Reset();
        // Set after the Reset, because the handshake itself succeeded and left no errno for the
        // caller to report.
        errno = EOPNOTSUPP;
    }
    return fd;
#else
    errno = ENOSYS;
    return vuna::UniqueFd();
#endif
}

}  // namespace

bool PageFaultGuard::Open(int* error) {
    vuna::UniqueFd& guard = Held();
    if (!guard.Valid()) {
        guard = Make();
        if (!guard.Valid() && error != nullptr) {
            *error = errno;
        }
    }
    return guard.Valid();
}

bool PageFaultGuard::IsOpen() {
    return Held().Valid();
}

bool PageFaultGuard::Guard(void* address, size_t length) {
    const vuna::UniqueFd& guard = Held();
    if (!guard.Valid() || length == 0) {
        return false;
    }
    uffdio_register range{};
    range.range.start = reinterpret_cast<uintptr_t>(address);
    // Registration works on whole pages: with 4096-byte pages, a length of 5000 becomes 8192.
    range.range.len = vuna::ScopedMapping::PageRounded(length);
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    return ioctl(guard.Get(), UFFDIO_REGISTER, &range) == 0;
}

void PageFaultGuard::Close() {
    Held().Reset();
}

void PageFaultGuard::LogSupport() {
    // The probe is a temporary, closed once the condition is evaluated, so Held is untouched.
    if (!Make().Valid()) {
        SERVER_LOGI(
            "sandbox: userfaultfd not available (%s): pages punched out of a client's file while an "
            "engine writes it are faulted in again, within the file budgets",
            std::strerror(errno));
    }
}

}  // namespace aiengine
