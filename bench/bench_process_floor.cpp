// The floors of the Process cases, between this process and a forked peer:
//  - PingPongFloor: one SOCK_SEQPACKET message carrying the request memfd and the tensor
//    descriptors, answered by one message carrying a reply memfd; each side creates, sizes,
//    reserves, maps, fills, unmaps and closes its one file, and closes what it received.
//  - PingPongHandoff: the same, but the reply is received by a second thread of this process and
//    handed to the caller through a mutex and a condition variable, as a transport with a reader
//    thread does: not a floor, it shows what that design costs.
//  - StreamCopyFloor: the tensor bytes themselves sent through a SOCK_STREAM socket pair into a
//    buffer of the peer, answered by one byte: what a copying IPC would do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_counts.h"

#include "peer_process.h"
#include "unique_fd.h"

namespace vuna::bench {
namespace {

constexpr int PEER_WAIT_MS = 10000;
constexpr size_t MAX_FDS = 64;
// The request and reply item buffers of a Process with empty Contexts.
constexpr size_t REQUEST_BYTES = 4 + 16 + 4 + 4 + 4;
constexpr size_t REPLY_BYTES = 4 + 4 + 4;

// A new memfd of `bytes` bytes, reserved, written through a mapping; -1 on failure.
int FilledMemfd(size_t bytes) {
    int fd = memfd_create("ashmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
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

// Sends `count` descriptors with a payload of one 32-bit size per descriptor.
bool SendFds(int socket, const int* fds, size_t count) {
    uint32_t sizes[MAX_FDS] = {};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
    iovec iov{sizes, sizeof(uint32_t) * count};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * count);
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(iov.iov_len);
}

// Receives one message and closes its descriptors; the number of descriptors, 0 at the end of
// the stream, -1 on failure or after PEER_WAIT_MS without a message.
int ReceiveAndClose(int socket) {
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, PEER_WAIT_MS) != 1) {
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
            const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
                close(fd);
                ++count;
            }
        }
    }
    return (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ? -1 : count;
}

// The peer: answers every request with a reply file until the parent closes its end.
int ServePingPong(int socket, void* /*context*/) {
    for (;;) {
        const int received = ReceiveAndClose(socket);
        if (received <= 0) {
            return received == 0 ? 0 : 1;
        }
        const int reply = FilledMemfd(REPLY_BYTES);
        const bool sent = reply >= 0 && SendFds(socket, &reply, 1);
        if (reply >= 0) {
            close(reply);
        }
        if (!sent) {
            return 1;
        }
    }
}

// Sends the request file and tensor descriptors of one call.
bool SendRequest(int socket, std::vector<int>& fds, UniqueFd& request) {
    request.Reset(FilledMemfd(REQUEST_BYTES));
    fds[0] = request.Get();
    return request.Valid() && SendFds(socket, fds.data(), fds.size());
}

// Tensor descriptors of 4 KiB each, and the descriptor list of a call (slot 0: the request file).
std::vector<int> TensorFds(size_t tensors, std::vector<UniqueFd>& owners) {
    std::vector<int> fds(1 + tensors, -1);
    for (size_t i = 0; i < tensors; ++i) {
        owners.emplace_back(FilledMemfd(4096));
        fds[1 + i] = owners.back().Get();
    }
    return fds;
}

// Argument: the number of tensor descriptors sent beside the request file.
void PingPongFloor(benchmark::State& state) {
    std::vector<UniqueFd> tensors;
    std::vector<int> fds = TensorFds(static_cast<size_t>(state.range(0)), tensors);
    PeerProcess peer;
    if (!peer.Start(SOCK_SEQPACKET, ServePingPong, nullptr)) {
        state.SkipWithError("could not start the peer");
        return;
    }
    for (auto _ : state) {
        UniqueFd request;
        if (!SendRequest(peer.Fd(), fds, request) || ReceiveAndClose(peer.Fd()) != 1) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    if (!peer.Stop()) {
        state.SkipWithError("the peer failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Replies counted by a reader thread; the caller waits for its own.
struct Handoff {
    std::mutex mutex;
    std::condition_variable replied;
    uint64_t replies = 0;
    bool ended = false;

    void ReadLoop(int socket) {
        for (;;) {
            const int received = ReceiveAndClose(socket);
            std::lock_guard<std::mutex> lock(mutex);
            if (received != 1) {
                ended = true;
                replied.notify_all();
                return;
            }
            ++replies;
            replied.notify_all();
        }
    }

    // False when the reader ended before the reply came.
    bool Await(uint64_t reply) {
        std::unique_lock<std::mutex> lock(mutex);
        replied.wait(lock, [&] { return replies >= reply || ended; });
        return replies >= reply;
    }
};

void PingPongHandoff(benchmark::State& state) {
    std::vector<UniqueFd> tensors;
    std::vector<int> fds = TensorFds(static_cast<size_t>(state.range(0)), tensors);
    PeerProcess peer;
    if (!peer.Start(SOCK_SEQPACKET, ServePingPong, nullptr)) {
        state.SkipWithError("could not start the peer");
        return;
    }
    Handoff handoff;
    std::thread reader(&Handoff::ReadLoop, &handoff, peer.Fd());
    uint64_t sent = 0;
    for (auto _ : state) {
        UniqueFd request;
        if (!SendRequest(peer.Fd(), fds, request) || !handoff.Await(++sent)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    shutdown(peer.Fd(), SHUT_RDWR);  // wakes the reader with an end of stream
    reader.join();
    if (!peer.Stop()) {
        state.SkipWithError("the peer failed");
    }
}

struct StreamPeer {
    size_t bytes;
};

// Reads until `bytes` bytes have arrived; false at the end of the stream, on failure, or after
// PEER_WAIT_MS without data.
bool ReadAll(int socket, uint8_t* into, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, PEER_WAIT_MS) != 1) {
            return false;
        }
        const ssize_t n = read(socket, into + done, bytes - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int socket, const uint8_t* from, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = send(socket, from + done, bytes - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The peer: receives the bytes into its own buffer and acknowledges them, until the end of stream.
int ServeStream(int socket, void* context) {
    const size_t bytes = static_cast<StreamPeer*>(context)->bytes;
    void* buffer =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (buffer == MAP_FAILED) {
        return 1;
    }
    uint8_t first = 0;
    for (;;) {
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, PEER_WAIT_MS) != 1) {
            return 1;
        }
        if (read(socket, &first, 1) != 1) {
            return 0;  // end of stream: the parent is done
        }
        static_cast<uint8_t*>(buffer)[0] = first;
        const uint8_t ack = 1;
        if (!ReadAll(socket, static_cast<uint8_t*>(buffer) + 1, bytes - 1) || !WriteAll(socket, &ack, 1)) {
            return 1;
        }
    }
}

// Argument: the number of bytes copied per call.
void StreamCopyFloor(benchmark::State& state) {
    StreamPeer context{static_cast<size_t>(state.range(0))};
    std::vector<uint8_t> source(context.bytes, 0x42);
    PeerProcess peer;
    if (!peer.Start(SOCK_STREAM, ServeStream, &context)) {
        state.SkipWithError("could not start the peer");
        return;
    }
    for (auto _ : state) {
        uint8_t ack = 0;
        if (!WriteAll(peer.Fd(), source.data(), source.size()) || !ReadAll(peer.Fd(), &ack, 1)) {
            state.SkipWithError("stream copy failed");
            break;
        }
    }
    if (!peer.Stop()) {
        state.SkipWithError("the peer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * context.bytes));
}

BENCHMARK(PingPongFloor)->Arg(1)->Arg(3)->Arg(12)->UseRealTime();
// The floor of the scaling case: how far the machine itself scales, every thread with its own peer.
BENCHMARK(PingPongFloor)->Name("PingPongFloorThreads")->Arg(3)->Apply(ApplyThreadCounts)->UseRealTime();
BENCHMARK(PingPongHandoff)->Arg(3)->UseRealTime();
BENCHMARK(StreamCopyFloor)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace
}  // namespace vuna::bench
