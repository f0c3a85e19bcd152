/*
 * What a tensor descriptor must be before it is mapped, and the looks for a hole in a memfd's
 * claim. Only memory that can neither vanish under a mapping (which would fault the server) nor
 * be charged to the server as it touches it passes:
 *  - a DMA-BUF holding at least the claimed size;
 *  - a memfd on tmpfs (not hugetlbfs: a hole punched into a huge-page file faults its mapping even
 *    when the file is sealed), sealed against shrinking, holding the claimed size, with every
 *    page of the claim allocated: written, or reserved with fallocate, or swapped out (no sparse
 *    file whose pages the server would allocate by touching them).
 */
#ifndef AIENGINE_TENSOR_ADMISSION_H
#define AIENGINE_TENSOR_ADMISSION_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "borrowed_fd.h"
#include "fd_facts.h"

namespace aiengine {

// What the checks learnt of a tensor's file.
struct TensorFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool dmaBuf = false;
};

inline bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// What one fstat of a memfd saw of the state a hole would change.
struct FileState {
    timespec ctime{};
    uint64_t size = 0;
    uint64_t allocated = 0;
};

class TensorAdmission {
public:
    TensorAdmission() = delete;

    // Everything but the look for a hole, from the facts of `fd` read once (and, for a DMA-BUF,
    // its length). False (logged) when `fd` is refused; otherwise `file` says what it is and
    // `state` what its fstat saw.
    static bool Admit(vuna::BorrowedFd fd, uint32_t size, TensorFile& file, FileState& state);
    // No hole in [0, size) of the admitted memfd `fd`, asked of the file: linear in the claim.
    // False (logged) when one is found.
    static bool HoleFree(vuna::BorrowedFd fd, uint32_t size);
    // Every page of [0, size) of `mapping`, our mapping of the admitted memfd `fd` whose fstat saw
    // `seen` after the coarse clock read `start`, is resident: each is a page of the file, so none
    // is a hole. False when that cannot be shown (the caller then asks HoleFree). `pages` is the
    // caller's vector, kept for its memory.
    static bool ResidentIn(vuna::BorrowedFd fd, void* mapping, uint32_t size, const FileState& seen,
                           const timespec& start, std::vector<unsigned char>& pages);
};

}  // namespace aiengine

#endif
