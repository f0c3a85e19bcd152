// Interposes sendmsg and recvmsg for the whole process, so that the calls the transport library
// makes can be failed. The real calls are found with dlsym(RTLD_NEXT): behind a sanitizer's own
// interceptor, that is still the C library.
#include <dlfcn.h>
#include <sys/socket.h>

#include "fault_injector.h"

namespace {

template <typename F>
F* Next(const char* name) {
    return reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t sendmsg(int socket, const msghdr* message,
                                                                  int flags) {
    static auto* real = Next<ssize_t(int, const msghdr*, int)>("sendmsg");
    return FaultDue(FAULT_SENDMSG) ? -1 : real(socket, message, flags);
}

extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int socket, msghdr* message, int flags) {
    static auto* real = Next<ssize_t(int, msghdr*, int)>("recvmsg");
    return FaultDue(FAULT_RECVMSG) ? -1 : real(socket, message, flags);
}
