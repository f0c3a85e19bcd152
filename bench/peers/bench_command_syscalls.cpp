// What the system calls of one Process command cost on this machine, each measured alone on one
// thread: the pieces the profile of a command is made of (see PEERS.md). Names "Syscalls/<what>".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bench_command_syscalls.h"
#include "peer_work.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace vuna::bench::peers {
namespace {

// The size of the file only, as none of the bytes written are such a request.
constexpr size_t ITEM_FILE_BYTES = 32;  // a PROCESS request with empty Contexts
constexpr size_t TENSOR_BYTES = 4096;

// A memfd of the given size that can grow but never shrink, so a mapping of it cannot lose its
// pages to a later truncate. MFD_ALLOW_SEALING is needed for the seal to be accepted. ftruncate
// sets the size without allocating pages. Any failing step returns an invalid UniqueFd.
UniqueFd SealedMemfd(size_t bytes) {
    UniqueFd fd(memfd_create("tensor", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid() || ftruncate(fd.Get(), static_cast<off_t>(bytes)) != 0 ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return UniqueFd();
    }
    return fd;
}

// How the bytes get into the file: MAP_RESERVED allocates the page with fallocate before mapping,
// MAP leaves that to the first write through the mapping, and PWRITE does without a mapping.
enum class FileWrite { MAP_RESERVED, MAP, PWRITE };

// One item-buffer file: created, sized, written and closed, as a request or reply is.
bool ItemFile(FileWrite how) {
    UniqueFd fd(memfd_create("ashmem", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid() || ftruncate(fd.Get(), ITEM_FILE_BYTES) != 0) {
        return false;
    }
    // Running out of memory shows up here as an error code; without the reservation it would be a
    // SIGBUS at the memset below.
    if (how == FileWrite::MAP_RESERVED && fallocate(fd.Get(), 0, 0, ITEM_FILE_BYTES) != 0) {
        return false;
    }
    if (how == FileWrite::PWRITE) {
        const unsigned char bytes[ITEM_FILE_BYTES] = {1};
        return pwrite(fd.Get(), bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes));
    }
    // Declared after fd, so it is destroyed first: the mapping goes before the descriptor, and
    // both fall inside the timed iteration.
    ScopedMapping map = ScopedMapping::Map(fd, ITEM_FILE_BYTES, PROT_READ | PROT_WRITE);
    if (!map.Valid()) {
        return false;
    }
    std::memset(map.Get(), 1, ITEM_FILE_BYTES);
    return true;
}

// Leaves the loop at the first failure, since SkipWithError does not end a range-for loop by
// itself.
void ItemFileCase(benchmark::State& state, FileWrite how) {
    for (auto _ : state) {
        if (!ItemFile(how)) {
            state.SkipWithError("item file failed");
            break;
        }
    }
}

// The mapping is destroyed at the end of each iteration, so its removal is timed too. No byte is
// touched, which keeps the cost of a first access out of the figure.
void MapUnmap(benchmark::State& state) {
    UniqueFd fd = SealedMemfd(TENSOR_BYTES);
    for (auto _ : state) {
        ScopedMapping map = ScopedMapping::Map(fd, TENSOR_BYTES, PROT_READ | PROT_WRITE);
        if (!map.Valid()) {
            state.SkipWithError("mmap failed");
            break;
        }
    }
}

void DupClose(benchmark::State& state) {
    UniqueFd fd = SealedMemfd(TENSOR_BYTES);
    for (auto _ : state) {
        // The 0 asks for the lowest free descriptor number, and close-on-exec is set in the same
        // call. The copy goes at the end of the iteration, so the number is free again for the
        // next one.
        UniqueFd copy(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
        benchmark::DoNotOptimize(copy.Get());
    }
}

// The checks made of a descriptor from the peer: its seals and its size.
void SealsAndSize(benchmark::State& state) {
    UniqueFd fd = SealedMemfd(TENSOR_BYTES);
    struct stat st {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(fcntl(fd.Get(), F_GET_SEALS));
        benchmark::DoNotOptimize(fstat(fd.Get(), &st));
    }
}

// The baseline for the other rows: getppid does next to no work in the kernel, so its time is
// mostly that of entering and leaving it.
void Getppid(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(getppid());
    }
}

void RecvEmpty(benchmark::State& state) {
    FdPair pair = SocketPair(SOCK_SEQPACKET);
    if (!pair.first.Valid()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd a = std::move(pair.first);
    // Never used, but it has to stay open: with the other end closed, recv would return 0 for the
    // end of the connection instead of failing with EAGAIN.
    UniqueFd b = std::move(pair.second);
    char byte;
    for (auto _ : state) {
        benchmark::DoNotOptimize(recv(a.Get(), &byte, 1, MSG_DONTWAIT));
    }
}

// One 56-byte message with two descriptors through a SOCK_SEQPACKET pair, received on the same
// thread (no wakeup), the received descriptors closed.
bool SendReceiveTwo(int from, int to, int fd) {
    char data[56] = {};
    iovec iov{data, sizeof(data)};
    // Aligned because the CMSG macros hand out cmsghdr pointers into this buffer. On 64-bit Linux
    // it is 24 bytes: a 16-byte header and two 4-byte descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Needs msg_control and msg_controllen set first, as it returns null for a buffer too small
    // for a header.
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(2 * sizeof(int));
    // The same descriptor twice still arrives as two new descriptors, each to be closed on its
    // own.
    const int fds[2] = {fd, fd};
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(fds));
    if (sendmsg(from, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(data))) {
        return false;
    }
    // Clears what the send left, so a header found afterwards can only come from recvmsg. The same
    // msghdr serves both directions, and the message is already queued, so the receive does not
    // wait.
    std::memset(control, 0, sizeof(control));
    if (recvmsg(to, &msg, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof(data))) {
        return false;
    }
    cmsg = CMSG_FIRSTHDR(&msg);
    // The exact length shows that there are two whole ints to copy out below.
    if (cmsg == nullptr || cmsg->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
        return false;
    }
    int received[2];
    std::memcpy(received, CMSG_DATA(cmsg), sizeof(received));
    // Take ownership so both are closed on return; otherwise 1000 iterations would leave 2000
    // descriptors open.
    UniqueFd first(received[0]);
    UniqueFd second(received[1]);
    return true;
}

void SendReceive(benchmark::State& state) {
    FdPair pair = SocketPair(SOCK_SEQPACKET);
    if (!pair.first.Valid()) {
        state.SkipWithError("socketpair failed");
        return;
    }
    UniqueFd a = std::move(pair.first);
    UniqueFd b = std::move(pair.second);
    UniqueFd tensor = SealedMemfd(TENSOR_BYTES);
    for (auto _ : state) {
        if (!SendReceiveTwo(a.Get(), b.Get(), tensor.Get())) {
            state.SkipWithError("descriptor message failed");
            break;
        }
    }
}

// Two sealed memfds of LARGE_PAYLOAD whose pages exist already, as a client's tensors do.
struct TensorPair {
    UniqueFd in = SealedMemfd(LARGE_PAYLOAD);
    UniqueFd out = SealedMemfd(LARGE_PAYLOAD);
    // Must succeed before timing starts. Writing every byte makes the kernel allocate the pages,
    // which belong to the memfds and stay when the two mappings here go, so no case pays for
    // allocating them.
    bool Filled() {
        ScopedMapping a = Map(in.Get());
        ScopedMapping b = Map(out.Get());
        if (!a.Valid() || !b.Valid()) {
            return false;
        }
        std::memset(a.Get(), 0, LARGE_PAYLOAD);
        std::memset(b.Get(), 0, LARGE_PAYLOAD);
        return true;
    }
    static ScopedMapping Map(int fd) { return ScopedMapping::Map(fd, LARGE_PAYLOAD, PROT_READ | PROT_WRITE); }
};

bool ScaleAddMapped(const ScopedMapping& in, const ScopedMapping& out) {
    if (!in.Valid() || !out.Valid()) {
        return false;
    }
    ScaleAdd(static_cast<const unsigned char*>(in.Get()), static_cast<unsigned char*>(out.Get()),
             LARGE_PAYLOAD);
    // Makes the compiler treat the output as read, so the writes of ScaleAdd cannot be dropped.
    benchmark::ClobberMemory();
    return true;
}

// The scale_add work on 64 MiB with the two tensors mapped once, as a mapping cache would keep them.
void ScaleAddMappedOnce(benchmark::State& state) {
    TensorPair pair;
    if (!pair.Filled()) {
        state.SkipWithError("tensor memfds failed");
        return;
    }
    // Mapped outside the loop, so at most the first iteration pays for page faults on these
    // mappings.
    ScopedMapping in = TensorPair::Map(pair.in.Get());
    ScopedMapping out = TensorPair::Map(pair.out.Get());
    for (auto _ : state) {
        if (!ScaleAddMapped(in, out)) {
            state.SkipWithError("mmap failed");
            break;
        }
    }
}

// The same work with both tensors mapped and unmapped around it, as the server does per command.
void ScaleAddMappedPerCall(benchmark::State& state) {
    TensorPair pair;
    if (!pair.Filled()) {
        state.SkipWithError("tensor memfds failed");
        return;
    }
    for (auto _ : state) {
        // Both mappings are temporaries that live until the condition has been evaluated, so
        // mapping, first access and unmapping are timed on every iteration. The difference from
        // the mapped-once row is the price of not keeping them.
        if (!ScaleAddMapped(TensorPair::Map(pair.in.Get()), TensorPair::Map(pair.out.Get()))) {
            state.SkipWithError("mmap failed");
            break;
        }
    }
}

}  // namespace

void BenchCommandSyscalls::Register(int repetitions) {
    // Extra arguments are passed on after the state: the item file rows end up calling
    // ItemFileCase(state, how). The rows keep the default CPU time, which fits work done on the
    // calling thread.
    auto add = [repetitions](const char* name, auto function, auto... args) {
        benchmark::RegisterBenchmark(name, function, args...)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMicrosecond);
    };
    add(SYSCALL_BARE, Getppid);
    // The three item file rows are meant to be subtracted: this one less the next gives the cost
    // of fallocate, and the last shows the file without any mapping.
    add(SYSCALL_ITEM_FILE, ItemFileCase, FileWrite::MAP_RESERVED);
    add(SYSCALL_ITEM_FILE_UNRESERVED, ItemFileCase, FileWrite::MAP);
    add(SYSCALL_ITEM_FILE_PWRITE, ItemFileCase, FileWrite::PWRITE);
    add(SYSCALL_MAP_UNMAP, MapUnmap);
    add(SYSCALL_DUP_CLOSE, DupClose);
    add(SYSCALL_SEALS_SIZE, SealsAndSize);
    add(SYSCALL_RECV_EMPTY, RecvEmpty);
    add(SYSCALL_SEND_RECEIVE, SendReceive);
    add(SYSCALL_SCALE_ADD_MAPPED_ONCE, ScaleAddMappedOnce);
    add(SYSCALL_SCALE_ADD_MAPPED_PER_CALL, ScaleAddMappedPerCall);
}

}  // namespace vuna::bench::peers
