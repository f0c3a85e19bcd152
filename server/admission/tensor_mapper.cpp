#include "tensor_mapper.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <ctime>

#include "server_log.h"

namespace aiengine {
namespace {

constexpr long DMA_BUF_FS_MAGIC = 0x444d4142;  // "DMAB", the f_type of dma-buf files

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
constexpr int POPULATE_READ = MADV_POPULATE_READ;

uint64_t Page() {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t DmaBufLength(vuna::BorrowedFd fd) {
    off_t end = lseek(fd.Get(), 0, SEEK_END);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

}  // namespace

// Seals exist only on shmem and hugetlbfs files, so F_GET_SEALS tells a memfd apart and gives its
// seals in one call; fstatfs then tells tmpfs from hugetlbfs (and from a DMA-BUF), and one fstat
// gives type, size and allocated blocks. Everything but the look for a hole, which HoleFree or
// ResidentIn makes.
bool TensorMapper::CheckFile(vuna::BorrowedFd fd, uint32_t size, TensorFile& file, FileState* state) {
    const int seals = fcntl(fd.Get(), F_GET_SEALS);
    struct statfs sfs {};
    if (fstatfs(fd.Get(), &sfs) != 0) {
        SERVER_LOGE("tensor refused: not a file");
        return false;
    }
    const long type = static_cast<long>(sfs.f_type);
    struct stat st {};
    if (seals < 0) {
        if (type != DMA_BUF_FS_MAGIC || DmaBufLength(fd) < size || fstat(fd.Get(), &st) != 0) {
            SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed memfd of %u bytes", size);
            return false;
        }
        file = TensorFile{st.st_dev, st.st_ino, true};
        return true;
    }
    if (type != TMPFS_MAGIC || (seals & F_SEAL_SHRINK) == 0 || fstat(fd.Get(), &st) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size) {
        SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed tmpfs memfd of %u bytes", size);
        return false;
    }
    // Allocated pages in all of [0, size): the file's block count (512-byte units) must cover the
    // claim, and no hole may lie in it. The block count alone would pass a hole at the start of a
    // file allocated further on.
    if (static_cast<uint64_t>(st.st_blocks) * 512u < size) {
        SERVER_LOGE("tensor refused: %llu of its %u bytes allocated",
                    static_cast<unsigned long long>(st.st_blocks) * 512u, size);
        return false;
    }
    file = TensorFile{st.st_dev, st.st_ino, false};
    if (state != nullptr) {
        *state = FileState{st.st_ctim, st.st_size, st.st_blocks};
    }
    return true;
}

// The first hole of the file (its end counts as one) must lie at or after the claim. The kernel
// walks the file's pages for it: linear in the claim.
bool TensorMapper::HoleFree(vuna::BorrowedFd fd, uint32_t size) {
    const off_t hole = size == 0 ? 0 : lseek(fd.Get(), 0, SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) < size) {
        SERVER_LOGE("tensor refused: a hole at byte %lld of its %u bytes", static_cast<long long>(hole),
                    size);
        return false;
    }
    return true;
}

// Every page of [0, size) of a mapping of ours is resident: each is a page of the file, so none is
// a hole. A hole is never resident: punching one removes the file's pages and our page table
// entries of them, and a page of the file paged out to swap (no hole) reads as not resident, for
// which the caller asks HoleFree. With the page table entries present this reads them, about 15
// times faster than the kernel's walk for SEEK_HOLE.
bool TensorMapper::ResidentIn(void* mapping, uint32_t size) {
    const size_t pages = (size + Page() - 1) / Page();
    residency_.resize(pages);
    if (mincore(mapping, size, residency_.data()) != 0) {
        return false;
    }
    for (unsigned char page : residency_) {
        if ((page & 1) == 0) {
            return false;
        }
    }
    return true;
}

// Why a verdict may stand in for the look for a hole. In a tmpfs file sealed against shrinking a
// hole is made only by punching one (fallocate, or madvise MADV_REMOVE, which punches), and a
// punch sets the file's ctime to the current time; growing the file changes its size and ctime.
// So a file whose fstat shows the ctime, size and block count that an earlier command's fstat
// showed has had no hole made in it since that fstat, and the look for a hole that followed that
// fstat found none in the claim it covered (a hole made before the fstat was there for it to find,
// or was filled again). The clock behind ctime ticks coarsely, though: a punch in the same tick as
// that fstat could leave the ctime as it was. So a verdict is recorded only when the ctime seen is
// strictly before `start`, the coarse clock read before the fstat: a change after the fstat gets a
// ctime of at least the coarse time it is made at, which is at least `start` and so differs from
// the ctime recorded. This assumes the system clock is not set back, which only root can do.
// Anything else that changes ctime (pwrite, a seal, the first write fault of a page through a
// shared mapping) costs one full look again; writes through pages already mapped change nothing,
// so a buffer written in place keeps its verdict.
TensorMapper::Verdict TensorMapper::Record(uint32_t size, const FileState& seen, const timespec& start) {
    const bool before = seen.ctime.tv_sec < start.tv_sec ||
                        (seen.ctime.tv_sec == start.tv_sec && seen.ctime.tv_nsec < start.tv_nsec);
    return before ? Verdict{true, size, seen} : Verdict{};
}

bool TensorMapper::Holds(const Verdict& verdict, uint32_t size, const FileState& now) {
    return verdict.valid && size <= verdict.claim && now.ctime.tv_sec == verdict.state.ctime.tv_sec &&
           now.ctime.tv_nsec == verdict.state.ctime.tv_nsec && now.size == verdict.state.size &&
           now.blocks == verdict.state.blocks;
}

bool TensorMapper::Check(vuna::BorrowedFd fd, uint32_t size, TensorFile* file) {
    TensorFile found;
    if (!CheckFile(fd, size, found) || (!found.dmaBuf && !HoleFree(fd, size))) {
        return false;
    }
    if (file != nullptr) {
        *file = found;
    }
    return true;
}

// Why the file's identity is enough to find its mapping again. A kept mapping holds a reference to
// the open file and so to its inode: while the mapping lives, that inode lives, and a filesystem
// gives the number of a live inode to no other file. Memfds come from the kernel's internal tmpfs
// mount, which numbers its inodes from a counter of ino_t width (64 bits on the 64-bit machines
// the server runs on: it never wraps), and DMA-BUFs from a 64-bit counter of their own. So:
//  - a client that frees a buffer and makes a new one, even under the same descriptor number, has
//    a new inode: it finds no mapping and gets a new one of its new memory;
//  - an inode number seen again names the same file, mapped here earlier; the old file cannot have
//    died and left its number to a newcomer, because our mapping keeps it alive. Once we drop the
//    mapping we also forget the number.
// The same file's pages stay the same pages while it is sealed against shrinking (the checks,
// run again on every command, refuse it otherwise), so the old mapping shows the file as it is
// now; only a claim beyond what was mapped needs the file mapped again.
bool TensorMapper::Map(vuna::BorrowedFd fd, uint32_t size, std::vector<AieTensorView>& views, bool& hit,
                       TensorFile& file) {
    hit = false;
    timespec start{};
    // Before CheckFile's fstat: see Record. A failed read leaves 0, before every ctime: no verdict.
    clock_gettime(CLOCK_REALTIME_COARSE, &start);
    FileState state;
    if (!CheckFile(fd, size, file, &state)) {
        return false;
    }
    if (size == 0) {
        views.push_back(AieTensorView{nullptr, 0});  // nothing to map; the plugin sees an empty view
        return true;
    }
    const Key key{file.device, file.inode};
    auto found = index_.find(key);
    if (found != index_.end()) {
        Entry& entry = *found->second;
        if (entry.mapping.Length() >= size) {
            if (!file.dmaBuf && !Holds(entry.verdict, size, state)) {
                ++fullHoleChecks_;
                if (!(entry.populated && ResidentIn(entry.mapping.Get(), size)) && !HoleFree(fd, size)) {
                    return false;
                }
                if (!entry.populated) {
                    // Checked without a hole just now: our page table entries of it are made once,
                    // so that later commands that cannot take a verdict find the pages resident (a
                    // kernel without the advice only keeps asking HoleFree). Only the claim checked:
                    // a read fault on a hole of a tmpfs file allocates a page, which the server
                    // would be charged for, and the mapping may reach past the claim into one.
                    madvise(entry.mapping.Get(), size, POPULATE_READ);
                    entry.populated = true;
                }
                entry.verdict = Record(size, state, start);
            }
            entry.stamp = stamp_;
            lru_.splice(lru_.begin(), lru_, found->second);
            views.push_back(AieTensorView{entry.mapping.Get(), size});
            hit = true;
            return true;
        }
        if (entry.stamp != stamp_) {
            Drop(found->second);  // too short, and no view of this command points into it
        }
    }
    if (!file.dmaBuf) {
        ++fullHoleChecks_;
        if (!HoleFree(fd, size)) {
            return false;
        }
    }
    vuna::ScopedMapping mapping = vuna::ScopedMapping::Map(fd, size, PROT_READ | PROT_WRITE);
    if (!mapping.Valid()) {
        SERVER_LOGE("tensor of %u bytes cannot be mapped", size);
        return false;
    }
    views.push_back(AieTensorView{mapping.Get(), size});
    const uint64_t mapped = mapping.MappedLength();
    if (index_.count(key) == 0 && MakeRoom(mapped)) {
        lru_.push_front(Entry{key, std::move(mapping), stamp_, false,
                              file.dmaBuf ? Verdict{} : Record(size, state, start)});
        index_.emplace(key, lru_.begin());
        keptBytes_ += mapped;
    } else {
        temporary_.push_back(std::move(mapping));
    }
    return true;
}

void TensorMapper::Drop(Lru::iterator it) {
    keptBytes_ -= it->mapping.MappedLength();
    index_.erase(it->key);
    lru_.erase(it);
}

// Every mapping the running command uses was moved to the front when it was used, so the back
// holds one only when all of them are in use.
bool TensorMapper::MakeRoom(uint64_t bytes) {
    if (bytes > maxBytes_ || maxEntries_ == 0) {
        return false;
    }
    while (keptBytes_ + bytes > maxBytes_ || lru_.size() >= maxEntries_) {
        if (lru_.empty() || lru_.back().stamp == stamp_) {
            return false;
        }
        Drop(std::prev(lru_.end()));
    }
    return true;
}

void TensorMapper::Clear() {
    temporary_.clear();
    index_.clear();
    lru_.clear();
    keptBytes_ = 0;
}

}  // namespace aiengine
