/*
 * A request item buffer, copied out of the client's file into memory of our own: the client can
 * still change or shrink its file, but never what we decode.
 */
#ifndef AIENGINE_REQUEST_FILE_H
#define AIENGINE_REQUEST_FILE_H

#include <cstdint>
#include <vector>

namespace aiengine {

class RequestFile {
public:
    RequestFile() = delete;

    // The first `size` bytes of the regular file `fd` into `bytes`. False when size is below 4 or
    // above maxBytes, or the file is not a regular file holding `size` bytes.
    static bool Read(int fd, uint32_t size, uint32_t maxBytes, std::vector<uint8_t>& bytes);
};

}  // namespace aiengine

#endif
