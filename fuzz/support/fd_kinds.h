// Descriptors of every kind a hostile peer can hand over, made on demand for the fuzzers.
#ifndef VUNA_FUZZ_FD_KINDS_H
#define VUNA_FUZZ_FD_KINDS_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace vuna {
namespace fuzz {

enum FdKind : uint8_t {
    FD_SEALED_MEMFD = 0,  // shrink-sealed memfd holding `bytes`
    FD_MEMFD = 1,         // unsealed memfd holding `bytes`
    FD_PIPE = 2,
    FD_DEV_NULL = 3,
    FD_DIRECTORY = 4,
    FD_SOCKET = 5,
    FD_KIND_COUNT = 6,
};

// The descriptor; for the pair kinds the other end goes to `keep`, which the caller drops later.
inline UniqueFd MakeFd(FdKind kind, const std::vector<uint8_t>& bytes, std::vector<UniqueFd>& keep) {
    FdPair pair;
    switch (kind) {
        case FD_SEALED_MEMFD:
        case FD_MEMFD: {
            UniqueFd fd(memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            if (fd.Valid() && !bytes.empty()) {
                static_cast<void>(pwrite(fd.Get(), bytes.data(), bytes.size(), 0));
            }
            if (kind == FD_SEALED_MEMFD) {
                fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
            }
            return fd;
        }
        case FD_PIPE:
            pair = Pipe();
            keep.push_back(std::move(pair.second));
            return std::move(pair.first);
        case FD_DEV_NULL:
            return UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
        case FD_DIRECTORY:
            return UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        default:
            pair = SocketPair(SOCK_SEQPACKET);
            keep.push_back(std::move(pair.second));
            return std::move(pair.first);
    }
}

}  // namespace fuzz
}  // namespace vuna

#endif
