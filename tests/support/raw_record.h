// Sends raw bytes as one record with descriptors attached, bypassing every encoder: for tests and
// fuzzers that play a peer speaking a malformed or hostile wire.
#ifndef VUNA_TEST_RAW_RECORD_H
#define VUNA_TEST_RAW_RECORD_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vuna::test {

// One sendmsg of `size` bytes at `bytes` with `fdCount` descriptors as SCM_RIGHTS; returns what
// sendmsg returned. MSG_NOSIGNAL is always added to `flags`.
inline ssize_t SendRawRecord(int socket, const uint8_t* bytes, size_t size, const int* fds, size_t fdCount,
                             int flags = 0) {
    iovec iov{const_cast<uint8_t*>(bytes), size};
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fdCount));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fdCount > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
    }
    return sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
}

inline ssize_t SendRawRecord(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds,
                             int flags = 0) {
    return SendRawRecord(socket, bytes.data(), bytes.size(), fds.data(), fds.size(), flags);
}

}  // namespace vuna::test

#endif
