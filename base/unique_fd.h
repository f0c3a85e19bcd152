/*
 * UniqueFd owns one file descriptor and closes it exactly once (close is never retried: after
 * EINTR the descriptor is gone either way). Move-only; Release() hands the descriptor back to a raw
 * field that the caller owns. Reset keeps errno, so an error path can still report the call that
 * failed. SocketPair and Pipe hand out owners, so nobody writes `int fds[2]` by hand.
 */
#ifndef VUNA_UNIQUE_FD_H
#define VUNA_UNIQUE_FD_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vuna {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    [[nodiscard]] int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (unless it is `fd` itself, which stays open) and takes `fd`.
    // errno is as before the call, so an error path can still report the call that failed.
    void Reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            const int savedErrno = errno;
            ::close(fd_);
            errno = savedErrno;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends of a connected socket pair, or two invalid owners (errno set) when it cannot be made.
struct FdPair {
    UniqueFd first;
    UniqueFd second;
};

// socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0); `type` SOCK_STREAM or SOCK_SEQPACKET, optionally
// or-ed with SOCK_NONBLOCK.
inline FdPair SocketPair(int type = SOCK_STREAM) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
        return {};
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// pipe2(fds, O_CLOEXEC | flags): `first` is the read end, `second` the write end.
inline FdPair Pipe(int flags = 0) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) {
        return {};
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace vuna

#endif
