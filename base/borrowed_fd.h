/*
 * BorrowedFd: a descriptor a function uses but does not own. It never closes anything and holds
 * nothing beyond the call it is passed to. A function that only reads, writes, polls or checks a
 * descriptor takes one, so the caller may pass its owner (UniqueFd) or a raw descriptor it owns
 * through a field the interface fixes, and the signature says that ownership stays with the caller.
 */
#ifndef VUNA_BORROWED_FD_H
#define VUNA_BORROWED_FD_H

#include "unique_fd.h"

namespace vuna {

class BorrowedFd {
public:
    // Implicit on purpose: lending a descriptor is the common case and should read as a plain call.
    BorrowedFd(int fd) : fd_(fd) {}                          // NOLINT(google-explicit-constructor)
    BorrowedFd(const UniqueFd& owner) : fd_(owner.Get()) {}  // NOLINT(google-explicit-constructor)

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace vuna

#endif
