#include "tensor_admission.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "scoped_mapping.h"
#include "server_log.h"

namespace aiengine {
namespace {

constexpr uint64_t DMA_BUF_FS_MAGIC = 0x444d4142;  // "DMAB", the f_type of dma-buf files

#ifndef __NR_cachestat
#define __NR_cachestat 451  // the same number on every architecture
#endif
// The kernel's struct cachestat_range and struct cachestat (Linux 6.5).
struct CacheRange {
    uint64_t offset;
    uint64_t length;
};
struct CacheStat {
    uint64_t cached;
    uint64_t dirty;
    uint64_t writeback;
    uint64_t evicted;
    uint64_t recentlyEvicted;
};

// The pages [0, size) spans.
uint64_t PagesOf(uint32_t size) {
    return vuna::ScopedMapping::PageRounded(size) / vuna::ScopedMapping::PageSize();
}

uint64_t DmaBufLength(vuna::BorrowedFd fd) {
    off_t end = lseek(fd.Get(), 0, SEEK_END);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Every page of [0, size) is one the file holds: in memory (written or reserved by fallocate) or
// in swap (a shmem page swapped out counts as evicted). A hole, punched or never allocated, is
// neither. False also where the kernel has no cachestat.
bool AllPagesHeld(vuna::BorrowedFd fd, uint32_t size) {
    CacheRange range{0, size};
    CacheStat stat{};
    if (syscall(__NR_cachestat, fd.Get(), &range, &stat, 0) != 0) {
        return false;
    }
    return stat.cached + stat.evicted >= PagesOf(size);
}

// mincore tells the truth about a file's pages only to a process that may write the file (else it
// answers "all resident"). The file's owner can change that (chmod, an ACL) at any time, and each
// change sets its ctime: so the answer of a mincore made while the file could be written, between
// two fstats that saw one ctime from before `start`, is the truth.
bool MayWrite(vuna::BorrowedFd fd) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd.Get());
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

bool Unchanged(vuna::BorrowedFd fd, const FileState& seen, const timespec& start) {
    struct stat st {};
    return Before(seen.ctime, start) && fstat(fd.Get(), &st) == 0 && SameTime(st.st_ctim, seen.ctime);
}

}  // namespace

// Seals exist only on shmem and hugetlbfs files, so the seals tell a memfd apart; the file
// system's magic then tells tmpfs from hugetlbfs (and from a DMA-BUF).
bool TensorAdmission::Admit(vuna::BorrowedFd fd, uint32_t size, TensorFile& file, FileState& state) {
    const vuna::FdFacts facts = vuna::ReadFdFacts(fd);
    if (facts.fsMagic == 0) {
        SERVER_LOGE("tensor refused: not a file");
        return false;
    }
    if (!facts.Sealable()) {
        if (!facts.On(DMA_BUF_FS_MAGIC) || DmaBufLength(fd) < size || !facts.statted) {
            SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed memfd of %u bytes", size);
            return false;
        }
        file = TensorFile{facts.device, facts.inode, true};
        return true;
    }
    if (!facts.On(TMPFS_MAGIC) || !facts.SealedWith(F_SEAL_SHRINK) || !facts.Holds(size)) {
        SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed tmpfs memfd of %u bytes", size);
        return false;
    }
    // The file's block count must cover the claim; the look for a hole then shows where they
    // are. The block count alone would pass a hole at the start of a file allocated further on.
    if (facts.allocated < size) {
        SERVER_LOGE("tensor refused: %llu of its %u bytes allocated",
                    static_cast<unsigned long long>(facts.allocated), size);
        return false;
    }
    file = TensorFile{facts.device, facts.inode, false};
    state = FileState{facts.ctime, facts.size, facts.allocated};
    return true;
}

// The first hole SEEK_HOLE finds (the end of the file counts as one) lies at or after the claim;
// the kernel walks the file's pages for it. SEEK_HOLE also takes a page reserved by fallocate and
// not yet written for a hole, so a claim it finds one in is asked of the page cache's count.
bool TensorAdmission::HoleFree(vuna::BorrowedFd fd, uint32_t size) {
    const off_t hole = size == 0 ? 0 : lseek(fd.Get(), 0, SEEK_HOLE);
    if (hole >= 0 && static_cast<uint64_t>(hole) >= size) {
        return true;
    }
    if (hole >= 0 && AllPagesHeld(fd, size)) {
        return true;
    }
    SERVER_LOGE("tensor refused: a hole at byte %lld of its %u bytes", static_cast<long long>(hole), size);
    return false;
}

// A hole is never resident: punching one removes the file's pages and our page table entries of
// them, and a page of the file paged out to swap (no hole) reads as not resident, for which the
// caller asks HoleFree. With the page table entries present this reads them, about 15 times
// faster than the kernel's walk for SEEK_HOLE.
bool TensorAdmission::ResidentIn(vuna::BorrowedFd fd, void* mapping, uint32_t size, const FileState& seen,
                                 const timespec& start, std::vector<unsigned char>& pages) {
    pages.resize(PagesOf(size));
    if (!MayWrite(fd) || mincore(mapping, size, pages.data()) != 0 || !Unchanged(fd, seen, start)) {
        return false;
    }
    for (unsigned char page : pages) {
        if ((page & 1) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace aiengine
