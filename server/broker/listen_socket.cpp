#include "listen_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "borrowed_fd.h"
#include "server_log.h"

namespace aiengine {
namespace {

constexpr int LISTEN_BACKLOG = 128;

bool FillAddress(const std::string& path, sockaddr_un& addr) {
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file left by a server that died may be replaced; a live server's may not.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISSOCK(st.st_mode)) {
        return false;
    }
    vuna::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (probe.Valid() && connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        return false;
    }
    return unlink(path.c_str()) == 0;
}

// The mode comes from the umask at bind time, never from a later chmod by path, which would follow
// whatever the path names by then. The umask is process-wide: no other thread may create files
// meanwhile (the server opens its sockets before it serves).
bool BindWithMode(vuna::BorrowedFd socket, const sockaddr_un& addr, mode_t mode) {
    const mode_t previous = umask(~mode & 0777);
    const int bound = bind(socket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int error = errno;
    umask(previous);
    errno = error;
    return bound == 0;
}

}  // namespace

bool ListenSocket::Open(const std::string& path, mode_t mode, vuna::UniqueFd& listener) {
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) {
        SERVER_LOGE("cannot set up [%s]", path.c_str());
        return false;
    }
    if (!ClearStaleSocket(path, addr)) {
        SERVER_LOGE("[%s] is in use (a live server listens on it, or it is not a socket)", path.c_str());
        return false;
    }
    vuna::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid() || !BindWithMode(socket, addr, mode)) {
        SERVER_LOGE("cannot create [%s]: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    if (listen(socket.Get(), LISTEN_BACKLOG) != 0) {
        SERVER_LOGE("cannot listen on [%s]: %s", path.c_str(), std::strerror(errno));
        unlink(path.c_str());
        return false;
    }
    listener = std::move(socket);
    return true;
}

}  // namespace aiengine
