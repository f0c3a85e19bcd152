/*
 * Both ends of a ping-pong over a message socket, with freshly made memfds as the cargo. The
 * calling side runs PingPongRoundTrip, which sends through SendRequest and then blocks in
 * ReceiveAndClose; the peer loops in ServePingPong, receiving first and answering second, so the
 * two sides take strict turns. The request and reply files live for one call, while the tensor
 * descriptors belong to the caller and are sent again each time.
 */
#include "command_floor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "scm_rights.h"

namespace vuna::bench {
namespace {

constexpr int REPLY_WAIT_MS = 10000;
// The request and reply item buffers of a Process with empty Contexts.
constexpr size_t REQUEST_BYTES = 4 + 16 + 4 + 4 + 4;
constexpr size_t REPLY_BYTES = 4 + 4 + 4;

}  // namespace

int FilledMemfd(size_t bytes) {
    int fd = memfd_create("ashmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    // ftruncate only sets the length; fallocate takes the memory now, so a shortage ends in -1
    // here instead of a SIGBUS in the memset.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return -1;
    }
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    std::memset(map, 0x42, bytes);
    munmap(map, bytes);
    return fd;
}

bool SendFds(int socket, const int* fds, size_t count) {
    // Three descriptors make a payload of 12 bytes. The array bounds `count`, which must not
    // exceed MAX_FDS.
    const uint32_t sizes[MAX_FDS] = {};
    const size_t bytes = sizeof(uint32_t) * count;
    return vuna::SendWithDescriptors<MAX_FDS>(socket, sizes, bytes, fds, count, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes);
}

int ReceiveAndClose(int socket) {
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, REPLY_WAIT_MS) != 1) {
        return -1;
    }
    uint32_t sizes[MAX_FDS];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
    iovec iov{sizes, sizeof(sizes)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
        return n == 0 ? 0 : -1;
    }
    int count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the header, so it is taken off first: 12 bytes left are 3
            // descriptors.
            const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
                close(fd);
                ++count;
            }
        }
    }
    // Truncation is judged only after the loop, so the descriptors that did arrive are closed even
    // when the message counts as failed.
    return (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ? -1 : count;
}

int ServePingPong(int socket, void* /*context*/) {
    for (;;) {
        const int received = ReceiveAndClose(socket);
        if (received <= 0) {
            return received == 0 ? 0 : 1;
        }
        const int reply = FilledMemfd(REPLY_BYTES);
        const bool sent = reply >= 0 && SendFds(socket, &reply, 1);
        if (reply >= 0) {
            // The message holds its own reference to the file, so this copy is closed whether or
            // not the send worked.
            close(reply);
        }
        if (!sent) {
            return 1;
        }
    }
}

bool SendRequest(int socket, std::vector<int>& fds, UniqueFd& request) {
    request.Reset(FilledMemfd(REQUEST_BYTES));
    // Slot 0 must exist, and its number is good only while `request` stays open.
    fds[0] = request.Get();
    return request.Valid() && SendFds(socket, fds.data(), fds.size());
}

std::vector<int> TensorFds(size_t tensors, std::vector<UniqueFd>& owners) {
    std::vector<int> fds(1 + tensors, -1);
    for (size_t i = 0; i < tensors; ++i) {
        owners.emplace_back(FilledMemfd(4096));
        fds[1 + i] = owners.back().Get();
    }
    return fds;
}

bool PingPongRoundTrip(int socket, std::vector<int>& fds) {
    UniqueFd request;
    return SendRequest(socket, fds, request) && ReceiveAndClose(socket) == 1;
}

}  // namespace vuna::bench
