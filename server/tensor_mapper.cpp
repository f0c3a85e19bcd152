#include "tensor_mapper.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "server_log.h"

namespace aiengine {
namespace {

constexpr long DMA_BUF_FS_MAGIC = 0x444d4142;  // "DMAB", the f_type of dma-buf files

uint64_t DmaBufLength(int fd) {
    off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

}  // namespace

// Seals exist only on shmem and hugetlbfs files, so F_GET_SEALS tells a memfd apart and gives its
// seals in one call; fstatfs then tells tmpfs from hugetlbfs (and from a DMA-BUF), and one fstat
// gives type, size and allocated blocks.
bool TensorMapper::Check(int fd, uint32_t size) {
    const int seals = fcntl(fd, F_GET_SEALS);
    struct statfs sfs {};
    if (fstatfs(fd, &sfs) != 0) {
        SERVER_LOGE("tensor refused: not a file");
        return false;
    }
    const long type = static_cast<long>(sfs.f_type);
    if (seals < 0) {
        if (type != DMA_BUF_FS_MAGIC || DmaBufLength(fd) < size) {
            SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed memfd of %u bytes", size);
            return false;
        }
        return true;
    }
    struct stat st {};
    if (type != TMPFS_MAGIC || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < size) {
        SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed tmpfs memfd of %u bytes", size);
        return false;
    }
    // Allocated pages in all of [0, size): the file's block count (512-byte units) must cover the
    // claim, and its first hole (the end of the file counts as one) must lie at or after it. The
    // block count alone would pass a hole at the start of a file allocated further on.
    if (static_cast<uint64_t>(st.st_blocks) * 512u < size) {
        SERVER_LOGE("tensor refused: %llu of its %u bytes allocated",
                    static_cast<unsigned long long>(st.st_blocks) * 512u, size);
        return false;
    }
    const off_t hole = size == 0 ? 0 : lseek(fd, 0, SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) < size) {
        SERVER_LOGE("tensor refused: a hole at byte %lld of its %u bytes", static_cast<long long>(hole), size);
        return false;
    }
    return true;
}

bool TensorMapper::Map(int fd, uint32_t size, std::vector<AieTensorView>& views) {
    if (!Check(fd, size)) {
        return false;
    }
    if (size == 0) {
        views.push_back(AieTensorView{nullptr, 0});  // nothing to map; the plugin sees an empty view
        return true;
    }
    vuna::ScopedMapping mapping(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), size);
    if (!mapping.Valid()) {
        SERVER_LOGE("tensor of %u bytes cannot be mapped", size);
        return false;
    }
    views.push_back(AieTensorView{mapping.Get(), size});
    mappings_.push_back(std::move(mapping));
    return true;
}

}  // namespace aiengine
