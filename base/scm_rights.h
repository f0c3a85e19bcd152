// Descriptors passed with a message over a Unix socket: sent in one SCM_RIGHTS block, and owned
// the moment they are read.
#ifndef VUNA_BASE_SCM_RIGHTS_H
#define VUNA_BASE_SCM_RIGHTS_H

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "eintr.h"
#include "unique_fd.h"

namespace vuna {

// Moves every descriptor of every SCM_RIGHTS block of `msg` into `fds`; false if another kind of
// control message came along (its content is dropped, any descriptors are still owned).
inline bool AdoptDescriptors(msghdr& msg, std::vector<UniqueFd>& fds) {
    bool onlyRights = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            onlyRights = false;
            continue;
        }
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            fds.emplace_back(fd);
        }
    }
    return onlyRights;
}

// Sends the `size` bytes at `data` as one message on `socket`, with the `count` descriptors at
// `fds` in one SCM_RIGHTS block (none when `count` is 0), at most `MAX_FDS`; `flags` go to sendmsg,
// which is repeated when interrupted. What sendmsg returns: the bytes sent, or -1 with errno set.
template <size_t MAX_FDS>
ssize_t SendWithDescriptors(int socket, const void* data, size_t size, const int* fds, size_t count,
                            int flags) {
    if (count > MAX_FDS) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<void*>(data), size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    }
    return RetryOnEintr([&] { return sendmsg(socket, &msg, flags); });
}

}  // namespace vuna

#endif  // VUNA_BASE_SCM_RIGHTS_H
