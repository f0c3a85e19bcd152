// One record from a statistics socket (SOCK_SEQPACKET): what a test reads of the server's
// statistics, whatever it then parses.
#ifndef VUNA_TEST_STAT_SOCKET_H
#define VUNA_TEST_STAT_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace vuna::test {

// The first record of at most `capacity` bytes from the socket at `path`; "" when it cannot be
// reached (its errno in `connectErrno`, when given) or closes without one.
inline std::string ReadStatSocket(const std::string& path, size_t capacity, int* connectErrno = nullptr) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (!socket.Valid() || connect(socket.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (connectErrno != nullptr) {
            *connectErrno = errno;
        }
        return "";
    }
    std::vector<char> buffer(capacity);
    const ssize_t got = recv(socket.Get(), buffer.data(), buffer.size(), 0);
    return got > 0 ? std::string(buffer.data(), static_cast<size_t>(got)) : "";
}

}  // namespace vuna::test

#endif  // VUNA_TEST_STAT_SOCKET_H
