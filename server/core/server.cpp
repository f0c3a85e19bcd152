#include "server.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "eintr.h"
#include "listen_socket.h"
#include "server_log.h"
#include "socket_activation.h"
#include "stat_format.h"
#include "wire_channel.h"

namespace aiengine {
namespace {

constexpr const char* SOCKET_NAME = "aiengine_server.sock";
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr int64_t STOP_TICK_MS = 50;  // how often the stop looks for replies nobody takes
constexpr std::chrono::milliseconds STALLED_REPLY_ON_STOP{
    200};  // after accept failed for want of descriptors or memory
// Descriptors one connection may hold at once: its socket, the descriptors of the message being
// served, its reply file, an event file of one of its engines, and the request and reply files of
// the command answered last.
constexpr uint64_t EXTRA_FDS_PER_CONNECTION = 5;
// Descriptors the server holds besides its connections: standard streams, listener, signal and
// event descriptors, the log, directories, plugins opening files of their own.
constexpr uint64_t BASE_FDS = 64;

// Whoever may change the runtime directory may put a socket of their own where clients look for
// the server, or swap the server's for one. Served only: a directory owned by us or by root, that
// neither its group nor other users may write to unless it is sticky.
bool TrustedRuntimeDir(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SERVER_LOGE("runtime directory [%s] is not a directory", dir.c_str());
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        SERVER_LOGE("runtime directory [%s] belongs to uid %u", dir.c_str(),
                    static_cast<unsigned>(st.st_uid));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        SERVER_LOGE("runtime directory [%s] is writable by other users and not sticky", dir.c_str());
        return false;
    }
    return true;
}

// Raises the soft descriptor limit to the hard one, then fits the connection limit into it: every
// connection may hold a full message of descriptors at once.
bool FitDescriptorBudget(ServerSettings& settings) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        SERVER_LOGE("cannot read the descriptor limit, errno %d", errno);
        return false;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            SERVER_LOGE("cannot raise the descriptor limit from %llu to %llu, errno %d",
                        static_cast<unsigned long long>(limit.rlim_cur),
                        static_cast<unsigned long long>(limit.rlim_max), errno);
        }
    }
    const uint64_t available = static_cast<uint64_t>(limit.rlim_cur);
    const uint64_t perConnection = settings.maxHandlesPerMessage + EXTRA_FDS_PER_CONNECTION;
    const uint64_t fitting = available > BASE_FDS ? (available - BASE_FDS) / perConnection : 0;
    if (fitting == 0) {
        SERVER_LOGE("descriptor limit %llu is too low for one connection (%llu descriptors and %llu more)",
                    static_cast<unsigned long long>(available),
                    static_cast<unsigned long long>(perConnection),
                    static_cast<unsigned long long>(BASE_FDS));
        return false;
    }
    if (settings.maxConnections > fitting) {
        SERVER_LOGI("--max-connections lowered from %u to %llu: descriptor limit %llu, %llu per connection",
                    settings.maxConnections, static_cast<unsigned long long>(fitting),
                    static_cast<unsigned long long>(available),
                    static_cast<unsigned long long>(perConnection));
        settings.maxConnections = static_cast<uint32_t>(fitting);
    }
    if (settings.maxConnectionsPerProcess == 0) {
        settings.maxConnectionsPerProcess = settings.maxConnections > 1 ? settings.maxConnections / 2 : 1;
    }
    settings.maxConnectionsPerProcess = std::min(settings.maxConnectionsPerProcess, settings.maxConnections);
    return true;
}

}  // namespace

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)),
      host_(settings_.modelDir, settings_.cascadeDir),
      plugins_(settings_.pluginDir, &host_),
      statServer_(stats_) {
    if (settings_.allowUids.empty()) {
        settings_.allowUids.push_back(geteuid());
    }
}

int Server::Run() {
    if (!Start()) {
        return 1;
    }
    SERVER_LOGI("serving on [%s]", socketPath_.c_str());
    SocketActivation::NotifyReady();
    Serve();
    listener_.Reset();  // new clients are refused at once while the running commands finish
    if (!activated_) {
        unlink(socketPath_.c_str());  // a handed-over socket belongs to whoever made it
    }
    StopAll();
    statServer_.Stop();
    SERVER_LOGI("stopped");
    return 0;
}

bool Server::Start() {
    const ActivationResult activation = SocketActivation::Take(listener_, socketPath_);
    if (activation == ActivationResult::BAD) {
        return false;
    }
    activated_ = activation == ActivationResult::TAKEN;
    if (!FitDescriptorBudget(settings_) || !plugins_.Open() ||
        !host_.Open(settings_.modelDirGiven, settings_.cascadeDirGiven)) {
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    signals_.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    finishedEvent_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signals_.Valid() || !finishedEvent_.Valid()) {
        SERVER_LOGE("cannot set up the server, errno %d", errno);
        return false;
    }
    if (!TrustedRuntimeDir(settings_.runtimeDir) ||
        !statServer_.Start(settings_.runtimeDir + "/" + STAT_SOCKET_NAME)) {
        return false;
    }
    if (activated_) {
        return true;
    }
    // Anyone may connect; the uid allow list decides who is served.
    socketPath_ = settings_.runtimeDir + "/" + SOCKET_NAME;
    if (!ListenSocket::Open(socketPath_, 0666, listener_)) {
        statServer_.Stop();
        return false;
    }
    return true;
}

void Server::Serve() {
    for (;;) {
        // While accepting is paused the listener is left out (a negative descriptor is ignored).
        const auto now = std::chrono::steady_clock::now();
        const bool paused = now < acceptPausedUntil_;
        const int timeout = paused ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          acceptPausedUntil_ - now)
                                                          .count()) +
                                         1
                                   : -1;
        pollfd fds[3] = {{signals_.Get(), POLLIN, 0},
                         {finishedEvent_.Get(), POLLIN, 0},
                         {paused ? -1 : listener_.Get(), POLLIN, 0}};
        if (vuna::RetryOnEintr([&] { return poll(fds, 3, timeout); }) < 0) {
            SERVER_LOGE("poll failed, errno %d", errno);
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            static_cast<void>(read(signals_.Get(), &info, sizeof(info)));
            SERVER_LOGI("signal %u, stopping", info.ssi_signo);
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            ReapFinished();
        }
        if ((fds[2].revents & POLLIN) != 0) {
            Accept();
        }
    }
}

void Server::Accept() {
    for (;;) {
        vuna::UniqueFd socket(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog; polling the listener again at once would
                // only spin. Try again after a pause.
                SERVER_LOGE("cannot accept, errno %d: accepting paused for %d ms", errno, ACCEPT_PAUSE_MS);
                acceptPausedUntil_ =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(ACCEPT_PAUSE_MS);
            }
            return;  // EAGAIN, or a connection that went away before we took it
        }
        ucred peer{};
        if (!Admit(socket, peer)) {
            continue;
        }
        if (slots_.size() >= settings_.maxConnections) {
            SERVER_LOGE("connection refused: %zu connections open", slots_.size());
            continue;
        }
        std::shared_ptr<ProcessShare>& share = shares_[peer.pid];
        if (share == nullptr) {
            share = std::make_shared<ProcessShare>(peer.pid, settings_.maxBusyPerProcess,
                                                   settings_.maxHandlesPerMessage);
        }
        if (share->connections >= settings_.maxConnectionsPerProcess) {
            SERVER_LOGE("connection refused: process %d holds %u connections", static_cast<int>(peer.pid),
                        share->connections);
            continue;
        }
        if (!Launch(std::move(socket), share) && share->connections == 0) {
            shares_.erase(peer.pid);
        }
    }
}

bool Server::Admit(vuna::BorrowedFd socket, ucred& peer) const {
    socklen_t length = sizeof(peer);
    if (getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        SERVER_LOGE("connection refused: no peer credentials");
        return false;
    }
    if (std::find(settings_.allowUids.begin(), settings_.allowUids.end(), peer.uid) ==
        settings_.allowUids.end()) {
        SERVER_LOGE("connection refused: uid %u is not allowed", static_cast<unsigned>(peer.uid));
        return false;
    }
    return true;
}

bool Server::Launch(vuna::UniqueFd socket, const std::shared_ptr<ProcessShare>& share) {
    auto connection = std::make_shared<Connection>(std::move(socket), settings_, plugins_, &stats_, share);
    const uint64_t id = ++nextSlot_;
    Slot slot{connection, {}, share};
    try {
        slot.thread = std::thread([this, id, connection] {
            connection->Run();
            {
                std::lock_guard<std::mutex> lock(finishedMutex_);
                finished_.push_back(id);
            }
            const uint64_t one = 1;
            static_cast<void>(write(finishedEvent_.Get(), &one, sizeof(one)));
        });
    } catch (const std::system_error&) {
        SERVER_LOGE("connection refused: no thread for it");
        return false;
    }
    ++share->connections;
    slots_.emplace(id, std::move(slot));
    return true;
}

void Server::ReapFinished() {
    uint64_t count = 0;
    static_cast<void>(read(finishedEvent_.Get(), &count, sizeof(count)));
    std::vector<uint64_t> done;
    {
        std::lock_guard<std::mutex> lock(finishedMutex_);
        done.swap(finished_);
    }
    for (uint64_t id : done) {
        auto it = slots_.find(id);
        if (it != slots_.end()) {
            it->second.thread.join();
            if (--it->second.share->connections == 0) {
                shares_.erase(it->second.share->Pid());
            }
            slots_.erase(it);
        }
    }
}

// Running commands are answered before their connections close (their engines are told to give
// up); whatever has not finished within the stop timeout is closed and left behind.
void Server::StopAll() {
    for (auto& entry : slots_) {
        entry.second.connection->BeginStop();
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.stopTimeoutMs);
    while (!slots_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // A client that does not read would hold its reply (and the stop) for the send timeout.
        for (auto& entry : slots_) {
            if (entry.second.connection->CloseIfReplyStalled(STALLED_REPLY_ON_STOP)) {
                SERVER_LOGE("connection %llu closed: its client takes no reply",
                            static_cast<unsigned long long>(entry.first));
            }
        }
        pollfd fd{finishedEvent_.Get(), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), STOP_TICK_MS))) > 0) {
            ReapFinished();
        }
    }
    for (auto& entry : slots_) {
        SERVER_LOGE("connection %llu still busy after %u ms, closed and left behind",
                    static_cast<unsigned long long>(entry.first), settings_.stopTimeoutMs);
        entry.second.connection->Stop();
        entry.second.thread.detach();
        leftBehind_ = true;
    }
    slots_.clear();
}

}  // namespace aiengine
