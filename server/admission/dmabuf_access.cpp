/*
 * Brackets CPU access to DMA-BUFs with paired sync ioctls. Begin records each successful start
 * with its direction, and EndAll replays that list backwards to issue the matching ends.
 */
#include "dmabuf_access.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "server_log.h"

namespace aiengine {
namespace {

// The exporter may ask to be called again (EINTR, EAGAIN); a bounded number of times.
constexpr int SYNC_TRIES = 64;

// Returns the last ioctl result with errno still set, which both callers log. After 64 interrupted
// tries the failure is returned like any other.
int Sync(vuna::BorrowedFd fd, uint64_t flags) {
    dma_buf_sync sync{};
    sync.flags = flags;
    int result = -1;
    for (int i = 0; i < SYNC_TRIES; ++i) {
        result = ioctl(fd.Get(), DMA_BUF_IOCTL_SYNC, &sync);
        if (result == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return result;
}

}  // namespace

bool DmaBufAccess::Begin(vuna::BorrowedFd fd, bool write) {
    const uint64_t direction = write ? DMA_BUF_SYNC_RW : DMA_BUF_SYNC_READ;
    if (Sync(fd, DMA_BUF_SYNC_START | direction) != 0) {
        SERVER_LOGE("tensor refused: its DMA-BUF exporter refuses CPU access (%s)", std::strerror(errno));
        return false;
    }
    // Recorded only after a successful start, so a refused descriptor never gets an end.
    begun_.emplace_back(fd, direction);
    return true;
}

void DmaBufAccess::EndAll() {
    for (auto it = begun_.rbegin(); it != begun_.rend(); ++it) {
        if (Sync(it->first, DMA_BUF_SYNC_END | it->second) != 0) {
            SERVER_LOGE("the DMA-BUF exporter refuses to end CPU access (%s)", std::strerror(errno));
        }
    }
    // Leaves nothing for the destructor to end a second time.
    begun_.clear();
}

}  // namespace aiengine
