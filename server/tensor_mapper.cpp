#include "tensor_mapper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "server_log.h"

namespace aiengine {
namespace {

constexpr long DMA_BUF_FS_MAGIC = 0x444d4142;  // "DMAB", the f_type of dma-buf files

bool IsDmaBuf(int fd) {
    struct statfs sfs {};
    return fstatfs(fd, &sfs) == 0 && static_cast<long>(sfs.f_type) == DMA_BUF_FS_MAGIC;
}

uint64_t DmaBufLength(int fd) {
    off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

}  // namespace

// Seals exist only on memfds, so F_GET_SEALS tells a memfd apart and gives its seals in one call;
// one fstat then gives its type and size. Anything without seals must be a DMA-BUF.
bool TensorMapper::Mappable(int fd, uint32_t size) {
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        return IsDmaBuf(fd) && DmaBufLength(fd) >= size;
    }
    struct stat st {};
    return (seals & F_SEAL_SHRINK) != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= size;
}

bool TensorMapper::Map(int fd, uint32_t size, std::vector<AieTensorView>& views) {
    if (!Mappable(fd, size)) {
        SERVER_LOGE("tensor refused: not a DMA-BUF or shrink-sealed memfd of %u bytes", size);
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
