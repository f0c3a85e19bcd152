/*
 * The CPU access of one command's engine to its DMA-BUF tensors, bracketed for the exporter: a
 * device heap whose memory the CPU caches must see the device's writes before the engine reads
 * and must get the engine's writes out of the CPU's caches before the device reads. Begin starts
 * the access (DMA_BUF_IOCTL_SYNC start: read for an input, read and write for an output); the
 * bracket ends every access it began, last first, when it goes. Memfd tensors need no bracket.
 */
#ifndef AIENGINE_DMABUF_ACCESS_H
#define AIENGINE_DMABUF_ACCESS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "borrowed_fd.h"

namespace aiengine {

class DmaBufAccess {
public:
    DmaBufAccess() = default;
    ~DmaBufAccess() { EndAll(); }
    DmaBufAccess(const DmaBufAccess&) = delete;
    DmaBufAccess& operator=(const DmaBufAccess&) = delete;

    // Starts CPU access to the DMA-BUF `fd`, which must stay open until the access ends; false
    // (logged) when the exporter refuses it.
    bool Begin(vuna::BorrowedFd fd, bool write);
    // Ends every access begun (also done when the bracket goes).
    void EndAll();

private:
    std::vector<std::pair<vuna::BorrowedFd, uint64_t>> begun_;  // descriptor and direction flags
};

}  // namespace aiengine

#endif
