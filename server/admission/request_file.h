/*
 * A request item buffer, copied out of the client's file into memory of our own: the client can
 * still change or shrink its file, but never what we decode. Only memfds on tmpfs are read (sealed
 * or not): a read of tmpfs memory returns at once, while a file on any other file system (a FUSE
 * mount above all) may keep the reading thread waiting without end.
 */
#ifndef AIENGINE_REQUEST_FILE_H
#define AIENGINE_REQUEST_FILE_H

#include <cstdint>
#include <vector>

#include "borrowed_fd.h"
#include "fd_facts.h"

namespace aiengine {

class RequestFile {
public:
    RequestFile() = delete;

    // The first `size` bytes of the tmpfs memfd `fd` into `bytes` (resized to `size`, its capacity
    // kept for the next request). False when size is below 4 or above maxBytes, or `fd` is not a
    // regular tmpfs memfd holding `size` bytes.
    static bool Read(vuna::BorrowedFd fd, uint32_t size, uint32_t maxBytes, std::vector<uint8_t>& bytes);
    // Whether a file with `facts` may be read as a request file of `size` bytes.
    static bool Acceptable(const vuna::FdFacts& facts, uint32_t size);
};

}  // namespace aiengine

#endif
