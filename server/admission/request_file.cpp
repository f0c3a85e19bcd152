#include "request_file.h"

#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>

#include "eintr.h"
#include "fd_facts.h"

namespace aiengine {

// A memfd (it answers F_GET_SEALS, sealed or not) of tmpfs, holding the claim.
bool RequestFile::Acceptable(const vuna::FdFacts& facts, uint32_t size) {
    return facts.Sealable() && facts.On(TMPFS_MAGIC) && facts.Holds(size);
}

bool RequestFile::Read(vuna::BorrowedFd fd, uint32_t size, uint32_t maxBytes, std::vector<uint8_t>& bytes) {
    if (size < 4 || size > maxBytes || !Acceptable(vuna::ReadFdFacts(fd), size)) {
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
