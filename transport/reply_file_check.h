/*
 * What a reply or event file from the server must be before anyone in this process maps it.
 *
 * The caller maps such a file and reads every byte of it. Only a memory file on tmpfs is safe to
 * map: on another file system (a hugetlbfs memfd, say) the sender can take pages away under the
 * mapping with a punched hole, and the next read raises SIGBUS. Sealed against shrinking, it
 * cannot end before the size it was announced with. With all of its pages allocated (st_blocks),
 * the sender has paid for the memory and the reader does not fault in fresh pages. And a bound on
 * its size bounds the time and the memory its decoding takes.
 */
#ifndef VUNA_REPLY_FILE_CHECK_H
#define VUNA_REPLY_FILE_CHECK_H

#include <cstdint>

#include "borrowed_fd.h"
#include "fd_facts.h"

namespace vuna::rpc {

enum class ReplyFileFault {
    NONE,
    EMPTY,       // announced with size 0
    TOO_LARGE,   // announced size over the limit
    NOT_TMPFS,   // not a file of tmpfs (fstatfs), or not a file at all
    NOT_SEALED,  // not sealed against shrinking
    SHORT,       // shorter than its announced size
    SPARSE,      // fewer bytes allocated than its announced size
};

class ReplyFileCheck {
public:
    ReplyFileCheck() = delete;

    // The first fault of `fd` as a file of `size` bytes, with at most `limit` bytes accepted.
    static ReplyFileFault Check(vuna::BorrowedFd fd, uint32_t size, uint64_t limit);
    static const char* Text(ReplyFileFault fault);
};

}  // namespace vuna::rpc

#endif
