/*
 * A forked child that serves one end of a socket pair for a floor measurement. The child runs
 * `serve` on its end until the parent closes its own end, and dies with the parent. It is bounded
 * in time: it is killed by SIGALRM after LIMIT_SECONDS whatever it is doing.
 */
#ifndef VUNA_BENCH_PEER_PROCESS_H
#define VUNA_BENCH_PEER_PROCESS_H

#include <sys/types.h>

#include "unique_fd.h"

namespace vuna::bench {

class PeerProcess {
public:
    // What the child runs; its result is the child's exit status. It may use system calls only
    // (no allocation: the parent may hold locks of other threads at the fork).
    using Serve = int (*)(int fd, void* context);
    static constexpr unsigned LIMIT_SECONDS = 600;

    PeerProcess() = default;
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Makes a socket pair of `type` and forks the child; false when either fails.
    bool Start(int type, Serve serve, void* context);
    // The parent's end.
    int Fd() const { return fd_.Get(); }
    // Closes the parent's end and reaps the child; true when it exited with status 0.
    bool Stop();

private:
    UniqueFd fd_;
    pid_t pid_ = -1;
};

}  // namespace vuna::bench

#endif
