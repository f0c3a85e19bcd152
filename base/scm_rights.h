// Descriptors that came with a message over a Unix socket, owned the moment they are read.
#ifndef VUNA_BASE_SCM_RIGHTS_H
#define VUNA_BASE_SCM_RIGHTS_H

#include <sys/socket.h>

#include <cstring>
#include <vector>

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

}  // namespace vuna

#endif  // VUNA_BASE_SCM_RIGHTS_H
