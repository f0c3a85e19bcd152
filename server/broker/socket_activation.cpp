/*
 * Turns the descriptor a service manager passed at start into the broker's listener. Take runs
 * whichever Adopt this build has, then clears the variables whatever the result. The libsystemd
 * Adopt owns every passed descriptor before it judges any, so a refusal closes them all, and it
 * sets the outputs only on success. Take changes the process environment, so call it before other
 * threads use that.
 */
#include "socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "borrowed_fd.h"
#include "server_log.h"

#if AIENGINE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace aiengine {
namespace {

#if AIENGINE_HAVE_SYSTEMD
// The bound path of a Unix socket, or "" for an unnamed or abstract one.
std::string BoundPath(vuna::BorrowedFd fd) {
    sockaddr_un addr{};
    socklen_t length = sizeof(addr);
    // An unnamed socket reports only its address family, so the length is tested before sun_path
    // is read.
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
        return "";
    }
    // The length may count a trailing NUL: for "/run/a.sock" it is 2 + 11 + 1 = 14, the bound is
    // 12, and strnlen stops at 11.
    return std::string(addr.sun_path, strnlen(addr.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

ActivationResult Adopt(vuna::UniqueFd& listener, std::string& path) {
    const int count = sd_listen_fds(1);
    if (count == 0) {
        return ActivationResult::NONE;
    }
    if (count < 0) {
        SERVER_LOGE("socket activation failed, errno %d", -count);
        return ActivationResult::BAD;
    }
    // Every passed descriptor is ours to close, the one we keep included.
    for (int fd = SD_LISTEN_FDS_START + 1; fd < SD_LISTEN_FDS_START + count; ++fd) {
        vuna::UniqueFd extra(fd);
    }
    vuna::UniqueFd passed(SD_LISTEN_FDS_START);
    if (count != 1) {
        SERVER_LOGE("socket activation passed %d sockets, expected 1", count);
        return ActivationResult::BAD;
    }
    // The 1 demands a listening socket; the null path accepts any address. A negative result, an
    // error, is refused too.
    if (sd_is_socket_unix(passed.Get(), SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
        SERVER_LOGE("socket activation passed a socket that is not a listening SOCK_SEQPACKET Unix socket");
        return ActivationResult::BAD;
    }
    const int flags = fcntl(passed.Get(), F_GETFL);
    if (flags < 0 || fcntl(passed.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        SERVER_LOGE("cannot make the activated socket non-blocking, errno %d", errno);
        return ActivationResult::BAD;
    }
    path = BoundPath(passed.Get());
    listener = std::move(passed);
    return ActivationResult::TAKEN;
}
#else
ActivationResult Adopt(vuna::UniqueFd&, std::string&) {
    // Only presence counts, so even LISTEN_FDS=0 gives BAD here.
    if (std::getenv("LISTEN_FDS") != nullptr) {
        SERVER_LOGE("LISTEN_FDS is set, but this server is built without socket activation");
        return ActivationResult::BAD;
    }
    return ActivationResult::NONE;
}
#endif

}  // namespace

ActivationResult SocketActivation::Take(vuna::UniqueFd& listener, std::string& path) {
    const ActivationResult result = Adopt(listener, path);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return result;
}

void SocketActivation::NotifyReady() {
#if AIENGINE_HAVE_SYSTEMD
    sd_notify(1, "READY=1");
#endif
}

}  // namespace aiengine
