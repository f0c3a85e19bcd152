#include "request_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "eintr.h"

namespace aiengine {

// F_GET_SEALS answers only for shmem and hugetlbfs files; fstatfs keeps tmpfs alone.
bool RequestFile::Read(vuna::BorrowedFd fd, uint32_t size, uint32_t maxBytes, std::vector<uint8_t>& bytes) {
    struct statfs sfs {};
    struct stat st {};
    if (size < 4 || size > maxBytes || fcntl(fd.Get(), F_GET_SEALS) < 0 || fstatfs(fd.Get(), &sfs) != 0 ||
        static_cast<long>(sfs.f_type) != TMPFS_MAGIC || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < size) {
        return false;
    }
    bytes.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = vuna::RetryOnEintr(
            [&] { return pread(fd.Get(), bytes.data() + done, size - done, static_cast<off_t>(done)); });
        if (n <= 0) {
            return false;  // shrunk since fstat, or unreadable
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace aiengine
