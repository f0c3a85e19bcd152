/*
 * What the kernel says of the file behind a descriptor, read once: its seals, the magic of its file
 * system, and one fstat. Policies (what a request, reply or tensor file must be) are checks over
 * these facts; none of them asks the kernel again for what is here.
 *
 * F_GET_SEALS answers only for files that can be sealed (shmem and hugetlbfs memfds), so `seals`
 * of -1 also says the file is no memfd. Each part read is marked as read: a failed fstatfs leaves
 * `fsMagic` 0 and a failed fstat leaves `statted` false, and every check then fails closed.
 */
#ifndef VUNA_FD_FACTS_H
#define VUNA_FD_FACTS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>
#include <ctime>

#include "borrowed_fd.h"

namespace vuna {

struct FdFacts {
    int seals = -1;          // F_GET_SEALS, -1 when the file cannot be sealed (or on failure)
    uint64_t fsMagic = 0;    // statfs f_type, 0 when fstatfs failed
    bool statted = false;    // the fields below were read
    mode_t mode = 0;         // type and permission bits
    uint64_t size = 0;       // st_size, 0 when negative
    uint64_t allocated = 0;  // bytes of allocated blocks (st_blocks in 512-byte units)
    timespec ctime{};
    dev_t device = 0;
    ino_t inode = 0;

    bool Sealable() const { return seals >= 0; }
    bool SealedWith(int seal) const { return seals >= 0 && (seals & seal) == seal; }
    bool On(uint64_t magic) const { return fsMagic == magic; }
    bool Regular() const { return statted && S_ISREG(mode); }
    // A regular file holding at least `bytes` bytes.
    bool Holds(uint64_t bytes) const { return Regular() && size >= bytes; }
};

// Three system calls: F_GET_SEALS, fstatfs and fstat, in that order.
inline FdFacts ReadFdFacts(BorrowedFd fd) {
    FdFacts facts;
    facts.seals = fcntl(fd.Get(), F_GET_SEALS);
    struct statfs fs {};
    if (fstatfs(fd.Get(), &fs) == 0) {
        facts.fsMagic = static_cast<uint64_t>(static_cast<unsigned long>(fs.f_type));
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) == 0) {
        facts.statted = true;
        facts.mode = st.st_mode;
        facts.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        facts.allocated = st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512u : 0;
        facts.ctime = st.st_ctim;
        facts.device = st.st_dev;
        facts.inode = st.st_ino;
    }
    return facts;
}

}  // namespace vuna

#endif
