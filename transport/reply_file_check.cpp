#include "reply_file_check.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace vuna::rpc {

ReplyFileFault ReplyFileCheck::Check(vuna::BorrowedFd fd, uint32_t size, uint64_t limit) {
    if (size == 0) {
        return ReplyFileFault::EMPTY;
    }
    if (size > limit) {
        return ReplyFileFault::TOO_LARGE;
    }
    struct statfs fs {};
    if (fstatfs(fd.Get(), &fs) != 0 || static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC) {
        return ReplyFileFault::NOT_TMPFS;
    }
    const int seals = fcntl(fd.Get(), F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
        return ReplyFileFault::NOT_SEALED;
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) < size) {
        return ReplyFileFault::SHORT;
    }
    if (st.st_blocks < 0 || static_cast<uint64_t>(st.st_blocks) * 512u < size) {
        return ReplyFileFault::SPARSE;
    }
    return ReplyFileFault::NONE;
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
    return "unknown";
}

}  // namespace vuna::rpc
