/*
 * Judges a received file by its announced size first and then by one reading of its descriptor's
 * facts, stopping at the first fault, which callers can turn into log text.
 */
#include "reply_file_check.h"

#include <fcntl.h>
#include <linux/magic.h>

#include "fd_facts.h"

namespace vuna::rpc {
namespace {

// The first fault of a file with `facts` as one of `size` bytes.
ReplyFileFault FirstFaultOf(const FdFacts& facts, uint32_t size) {
    if (!facts.On(TMPFS_MAGIC)) {
        return ReplyFileFault::NOT_TMPFS;
    }
    if (!facts.SealedWith(F_SEAL_SHRINK)) {
        return ReplyFileFault::NOT_SEALED;
    }
    if (!facts.Holds(size)) {
        return ReplyFileFault::SHORT;
    }
    // Counts allocated bytes, not length: a 5000-byte file with a single 4096-byte page allocated
    // is refused here.
    if (facts.allocated < size) {
        return ReplyFileFault::SPARSE;
    }
    return ReplyFileFault::NONE;
}

}  // namespace

ReplyFileFault ReplyFileCheck::Check(vuna::BorrowedFd fd, uint32_t size, uint64_t limit) {
    if (size == 0) {
        return ReplyFileFault::EMPTY;
    }
    // The limit is inclusive and covers this one file; SocketConnection::AcceptableReply keeps the
    // sum over a reply's files itself.
    if (size > limit) {
        return ReplyFileFault::TOO_LARGE;
    }
    return FirstFaultOf(ReadFdFacts(fd), size);
}

const char* ReplyFileCheck::Text(ReplyFileFault fault) {
    switch (fault) {
        case ReplyFileFault::NONE:
            return "acceptable";
        case ReplyFileFault::EMPTY:
            return "announced as empty";
        case ReplyFileFault::TOO_LARGE:
            return "over the reply size limit";
        case ReplyFileFault::NOT_TMPFS:
            return "not a memory file of tmpfs";
        case ReplyFileFault::NOT_SEALED:
            return "not sealed against shrinking";
        case ReplyFileFault::SHORT:
            return "shorter than its size";
        case ReplyFileFault::SPARSE:
            return "not backed by allocated pages";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // about a new fault without text.
    return "unknown";
}

}  // namespace vuna::rpc
