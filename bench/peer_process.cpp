#include "peer_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace vuna::bench {
namespace {

constexpr int CHILD_FD = 3;

}  // namespace

bool PeerProcess::Start(int type, Serve serve, void* context) {
    Stop();
    FdPair pair = SocketPair(type);
    if (!pair.first.Valid()) {
        return false;
    }
    UniqueFd parentEnd = std::move(pair.first);
    UniqueFd childEnd = std::move(pair.second);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(126);
        }
        alarm(LIMIT_SECONDS);
        // Every other descriptor goes, above all the parent ends of other peers that threads of
        // the parent started: a copy held here would keep their peers from seeing the end.
        if (dup2(childEnd.Get(), CHILD_FD) != CHILD_FD || close_range(CHILD_FD + 1, ~0U, 0) != 0) {
            _exit(125);
        }
        _exit(serve(CHILD_FD, context));
    }
    if (pid_ < 0) {
        return false;
    }
    fd_ = std::move(parentEnd);
    return true;
}

bool PeerProcess::Stop() {
    if (pid_ <= 0) {
        return false;
    }
    fd_.Reset();
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vuna::bench
