/*
 * Runs a thread that sleeps in poll until a reader connects or Stop signals an event descriptor,
 * and answers readers one at a time. Start opens the event, then the socket, then the thread,
 * because the thread uses both descriptors at once. The render function runs on this thread, so it
 * must do its own locking, and what it reads must live until Stop returns.
 */
#include "stat_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "eintr.h"
#include "listen_socket.h"
#include "server_log.h"
#include "stat_format.h"
#include "wire_channel.h"

namespace aiengine {

bool StatServer::Start(const std::string& path) {
    stopEvent_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_.Valid() || !ListenSocket::Open(path, 0600, listener_)) {
        SERVER_LOGE("no statistics socket");
        return false;
    }
    path_ = path;
    try {
        thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
        SERVER_LOGE("no thread for the statistics socket");
        // Undone here because no thread exists; the later Stop then finds neither a thread nor a
        // listener and does nothing.
        listener_.Reset();
        unlink(path_.c_str());
        return false;
    }
    return true;
}

void StatServer::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Nobody reads the event, so it stays readable: a stop signalled while a reader is being
        // answered is seen at the next poll.
        static_cast<void>(write(stopEvent_.Get(), &one, sizeof(one)));
        thread_.join();
    }
    // Closed only after the join, since the thread polls this descriptor. Its validity also shows
    // that the socket file is ours to remove.
    if (listener_.Valid()) {
        listener_.Reset();
        unlink(path_.c_str());
    }
}

void StatServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{stopEvent_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        if (vuna::RetryOnEintr([&] { return poll(fds, 2, -1); }) < 0) {
            SERVER_LOGE("statistics poll failed, errno %d", errno);
            return;
        }
        // Tested before the listener, so a stop wins over readers still waiting to be accepted.
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            vuna::UniqueFd socket(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (socket.Valid()) {
                Answer(socket);
            }
        }
    }
}

void StatServer::Answer(vuna::BorrowedFd socket) const {
    uid_t uid = 0;
    if (!vuna::wire::WireChannel::PeerUid(socket, uid) || (uid != geteuid() && uid != 0)) {
        SERVER_LOGE("statistics refused: uid %u", static_cast<unsigned>(uid));
        return;
    }
    // Rendered only after the peer check, so a refused peer costs no rendering.
    const std::string record = render_();
    if (record.size() > STAT_MAX_RECORD) {
        SERVER_LOGE("statistics of %zu bytes not sent: over %zu bytes", record.size(),
                    static_cast<size_t>(STAT_MAX_RECORD));
        return;
    }
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE, handled below, instead of a SIGPIPE that
    // could end the broker.
    if (send(socket.Get(), record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        if (errno == EPIPE || errno == ECONNRESET) {
            // A peer that closes without reading is no fault of ours: most often another server
            // starting in this runtime directory, which checks that the socket is live.
            SERVER_LOGI("statistics not sent: the peer closed its connection first");
            return;
        }
        SERVER_LOGE("statistics of %zu bytes not sent, errno %d", record.size(), errno);
    }
}

}  // namespace aiengine
