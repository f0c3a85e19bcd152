// The floors of the Process cases, between this process and a forked peer:
//  - PingPongFloor: the file work of a command alone (command_floor.h).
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

#include "command_floor.h"
#include "peer_process.h"
#include "unique_fd.h"

namespace vuna::bench {
namespace {

constexpr int PEER_WAIT_MS = 10000;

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
        if (!PingPongRoundTrip(peer.Fd(), fds)) {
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
