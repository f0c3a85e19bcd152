#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "eintr.h"
#include "listen_socket.h"
#include "page_fault_guard.h"
#include "sandbox_support.h"
#include "served_dirs.h"
#include "server_log.h"
#include "socket_activation.h"
#include "stat_format.h"
#include "wire_channel.h"

namespace aiengine {
namespace {

constexpr const char* SOCKET_NAME = "aiengine_server.sock";
constexpr int ACCEPT_PAUSE_MS = 100;
constexpr int STOP_TICK_MS = 50;
// After the stop timeout a worker has this much longer to end by itself before it is killed.
constexpr int STOP_KILL_MARGIN_MS = 100;
constexpr size_t LAST_ENDED = 16;  // workers listed in the statistics after they ended
// Descriptors one connection needs in its worker: its socket, the descriptors of the message being
// served, its reply file, an event file of one of its engines, and the request and reply files of
// the command answered last.
constexpr uint64_t EXTRA_FDS_PER_CONNECTION = 5;
// Descriptors a process holds besides its connections: standard streams, listener, signal and
// event descriptors, the log, directories, plugins opening files of their own.
constexpr uint64_t BASE_FDS = 64;
// What the broker holds per connection: the worker's control socket and its reference to the
// connection until it hangs up, and while handing over the worker's statistics region.
constexpr uint64_t BROKER_FDS_PER_CONNECTION = 3;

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
    // A worker inherits the limit and serves one connection: it must fit there.
    const uint64_t perConnection = settings.maxHandlesPerMessage + EXTRA_FDS_PER_CONNECTION;
    if (available < BASE_FDS + perConnection) {
        SERVER_LOGE("descriptor limit %llu is too low for one connection (%llu descriptors and %llu more)",
                    static_cast<unsigned long long>(available),
                    static_cast<unsigned long long>(perConnection),
                    static_cast<unsigned long long>(BASE_FDS));
        return false;
    }
    const uint64_t fitting = (available - BASE_FDS) / BROKER_FDS_PER_CONNECTION;
    if (settings.maxConnections > fitting) {
        SERVER_LOGI("--max-connections lowered from %u to %llu: descriptor limit %llu, %llu per connection",
                    settings.maxConnections, static_cast<unsigned long long>(fitting),
                    static_cast<unsigned long long>(available),
                    static_cast<unsigned long long>(BROKER_FDS_PER_CONNECTION));
        settings.maxConnections = static_cast<uint32_t>(fitting);
    }
    return true;
}

// The worker program: next to this one (a build tree, a staged copy), else where the package
// installs it relative to the program's own directory. Empty when neither is there.
std::string FindWorker() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return {};
    }
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/') + 1);
    for (const std::string& candidate :
         {dir + WORKER_PROGRAM, dir + AIENGINE_WORKER_FROM_BINDIR + "/" + WORKER_PROGRAM}) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// A command prefix that runs the worker (a user-mode emulator of a cross build's tests), from
// AIENGINE_WORKER_EMULATOR: parts separated by ';'.
std::vector<std::string> WorkerEmulator() {
    std::vector<std::string> parts;
    const char* text = getenv("AIENGINE_WORKER_EMULATOR");
    std::string_view rest = text != nullptr ? text : "";
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(';'), rest.size());
        if (end > 0) {
            parts.emplace_back(rest.substr(0, end));
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return parts;
}

std::string DescribeEnd(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return std::string("killed by signal ") + std::to_string(signal) +
               (name != nullptr ? std::string(" (SIG") + name + ")" : "");
    }
    const int code = WEXITSTATUS(status);
    const std::string exited = "exited with status " + std::to_string(code);
    switch (code) {
        case WORKER_EXIT_BUSY_GONE:
            return exited + ": engine still busy after its client went";
        case WORKER_EXIT_SANDBOX:
            return exited + ": could not enter the sandbox";
        default:
            return exited;  // for WORKER_EXIT_MEMORY the caller names the memory budget
    }
}

// The control socket of a new worker: our end, and its end, which is not WORKER_CONTROL_FD itself
// (dup2 onto itself would leave it close-on-exec).
bool ControlPair(vuna::UniqueFd& ours, vuna::UniqueFd& theirs) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        SERVER_LOGE("cannot start a worker: no socket pair, errno %d", errno);
        return false;
    }
    ours.Reset(pair[0]);
    theirs.Reset(pair[1]);
    if (theirs.Get() == WORKER_CONTROL_FD) {
        theirs.Reset(fcntl(pair[1], F_DUPFD_CLOEXEC, WORKER_CONTROL_FD + 1));
        if (!theirs.Valid()) {
            return false;
        }
    }
    return true;
}

// Starts `args` with nothing allocated between fork and exec (posix_spawn), `control` as its
// descriptor WORKER_CONTROL_FD and the only one besides the standard streams, no signal blocked and
// SIGPIPE at its default; its pid, or -1 (logged).
pid_t SpawnWorker(std::vector<std::string>& args, vuna::BorrowedFd control) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, control.Get(), WORKER_CONTROL_FD);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        SERVER_LOGE("cannot start the worker %s, errno %d", argv[0], error);
        return -1;
    }
    return pid;
}

// The resident memory of process `pid` in KiB; 0 when it cannot be read.
uint64_t ResidentKib(pid_t pid) {
    long pages = 0;
    if (FILE* statm = fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "re")) {
        long size = 0;
        if (fscanf(statm, "%ld %ld", &size, &pages) != 2) {
            pages = 0;
        }
        fclose(statm);
    }
    return static_cast<uint64_t>(pages) * (static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024);
}

}  // namespace

// The names of the ends in the statistics, which their readers parse: compatibility texts.
const char* const Server::END_NAMES[END_COUNT] = {"clean",
                                                  "signal",
                                                  "status",
                                                  "memory_budget",
                                                  "busy_after_client_went",
                                                  "killed_on_stop",
                                                  "killed_after_client_went"};

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)), statServer_([this] { return RenderStats(); }) {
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
    if (!FitDescriptorBudget(settings_) || !CheckServedDirs(settings_)) {
        return false;
    }
    perUidMax_ = settings_.maxConnections > 1 ? settings_.maxConnections / 2 : 1;
    if (!PrepareWorkerCommand() || !OpenEventDescriptors()) {
        return false;
    }
    if (!TrustedRuntimeDir(settings_.runtimeDir) ||
        !statServer_.Start(settings_.runtimeDir + "/" + STAT_SOCKET_NAME)) {
        return false;
    }
    LogConfinement();
    slotUsed_.assign(settings_.maxConnections, false);
    if (!LedgerRegions::MakeService(settings_.maxConnections, serviceFd_, service_)) {
        return false;
    }
    SpawnSpare();  // a spare that cannot start now is tried again for the first client
    return activated_ || Listen();
}

bool Server::PrepareWorkerCommand() {
    workerProgram_ = FindWorker();
    if (workerProgram_.empty()) {
        SERVER_LOGE("no worker program %s next to the server or in [%s]", WORKER_PROGRAM,
                    AIENGINE_WORKER_FROM_BINDIR);
        return false;
    }
    workerArgs_ = WorkerEmulator();
    workerArgs_.push_back(workerProgram_);
    workerArgs_.insert(workerArgs_.end(), settings_.arguments.begin(), settings_.arguments.end());
    return true;
}

bool Server::OpenEventDescriptors() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    signals_.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    hangUps_.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!signals_.Valid() || !hangUps_.Valid()) {
        SERVER_LOGE("cannot set up the server, errno %d", errno);
        return false;
    }
    return true;
}

void Server::LogConfinement() const {
    if (SANITIZED && settings_.workerMemoryMax != 0) {
        SERVER_LOGI("--worker-memory-max not enforced: a sanitizer's shadow memory would exceed it");
    }
    LogSandboxSupport();
    PageFaultGuard::LogSupport();
}

bool Server::Listen() {
    // Anyone may connect; the uid allow list decides who is served.
    socketPath_ = settings_.runtimeDir + "/" + SOCKET_NAME;
    if (!ListenSocket::Open(socketPath_, 0666, listener_)) {
        StopAll();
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
        int timeout = paused ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    acceptPausedUntil_ - now)
                                                    .count()) +
                                   1
                             : -1;
        const int untilKill = KillWorkersGone();
        if (untilKill >= 0 && (timeout < 0 || untilKill < timeout)) {
            timeout = untilKill;
        }
        pollfd fds[3] = {{signals_.Get(), POLLIN, 0},
                         {paused ? -1 : listener_.Get(), POLLIN, 0},
                         {hangUps_.Get(), POLLIN, 0}};
        if (vuna::RetryOnEintr([&] { return poll(fds, 3, timeout); }) < 0) {
            SERVER_LOGE("poll failed, errno %d", errno);
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (read(signals_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                if (info.ssi_signo != SIGCHLD) {
                    SERVER_LOGI("signal %u, stopping", info.ssi_signo);
                    return;
                }
            }
            Reap();
        }
        if ((fds[2].revents & POLLIN) != 0) {
            TakeHangUps();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            Accept();
        }
    }
}

void Server::TakeHangUps() {
    epoll_event events[64];
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WORKER_GONE_LIMIT_MS);
    do {
        ready = vuna::RetryOnEintr([&] { return epoll_wait(hangUps_.Get(), events, 64, 0); });
        for (int i = 0; i < ready; ++i) {
            auto it = workers_.find(static_cast<pid_t>(events[i].data.u64));
            if (it != workers_.end()) {
                it->second.goneDeadline = deadline;
                ForgetConnection(it->second);
            }
        }
    } while (ready == 64);
}

int Server::KillWorkersGone() {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& entry : workers_) {
        Worker& worker = entry.second;
        if (worker.killedGone || worker.goneDeadline == std::chrono::steady_clock::time_point::max()) {
            continue;
        }
        if (worker.goneDeadline <= now) {
            kill(worker.pid, SIGKILL);  // still our child: it is reaped only by us
            worker.killedGone = true;
        } else {
            next = std::min(next, worker.goneDeadline);
        }
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
        return -1;
    }
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
}

void Server::ForgetConnection(Worker& worker) {
    if (worker.client.Valid()) {
        // Removed by hand: the worker's reference keeps the socket, and with it the watch, alive.
        epoll_ctl(hangUps_.Get(), EPOLL_CTL_DEL, worker.client.Get(), nullptr);
        worker.client.Reset();
    }
}

void Server::Accept() {
    for (;;) {
        // A connection is taken only when a worker waits for it: without one (no descriptors, no
        // memory for a process) it stays in the backlog, tried again after a pause.
        if (spare_ < 0 && !SpawnSpare()) {
            PauseAccepting();
            break;
        }
        vuna::UniqueFd socket(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog; polling the listener again at once would
                // only spin. Try again after a pause.
                SERVER_LOGE("cannot accept, errno %d: accepting paused for %d ms", errno, ACCEPT_PAUSE_MS);
                PauseAccepting();
            }
            break;  // EAGAIN, or a connection that went away before we took it
        }
        ucred peer{};
        if (!Admit(socket, peer) || !WithinCaps(peer)) {
            continue;
        }
        if (!HandOver(std::move(socket), peer)) {
            ForgetUidIfIdle(peer.uid);
            PauseAccepting();
            break;
        }
    }
    if (spare_ < 0) {
        SpawnSpare();  // after the clients waiting were served, off their way
    }
}

void Server::PauseAccepting() {
    acceptPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ACCEPT_PAUSE_MS);
}

// The uid is counted from here on (with 0 connections until its hand-over).
bool Server::WithinCaps(const ucred& peer) {
    if (serving_ >= settings_.maxConnections) {
        SERVER_LOGE("connection refused: %u connections open", serving_);
        return false;
    }
    const uint32_t held = perUid_[peer.uid];
    if (held >= perUidMax_) {
        SERVER_LOGE("connection refused: uid %u holds %u connections", static_cast<unsigned>(peer.uid), held);
        return false;
    }
    return true;
}

void Server::ForgetUidIfIdle(uid_t uid) {
    auto held = perUid_.find(uid);
    if (held != perUid_.end() && held->second == 0) {
        perUid_.erase(held);
        ReleaseUidSlot(uid);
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

// Fewer uids than connections are served, so a slot is always free for a new one: it starts with
// nothing held.
uint32_t Server::UidSlot(uid_t uid) {
    auto known = uidSlots_.find(uid);
    if (known != uidSlots_.end()) {
        return known->second;
    }
    const uint32_t slot =
        static_cast<uint32_t>(std::find(slotUsed_.begin(), slotUsed_.end(), false) - slotUsed_.begin());
    slotUsed_[slot] = true;
    LedgerRegions::Service(service_).Uid(slot).Clear();
    uidSlots_.emplace(uid, slot);
    return slot;
}

void Server::ReleaseUidSlot(uid_t uid) {
    auto known = uidSlots_.find(uid);
    if (known != uidSlots_.end()) {
        slotUsed_[known->second] = false;
        uidSlots_.erase(known);
    }
}

// The spare takes the connection; one that died meanwhile is replaced once. The broker keeps its
// copy of the connection only to watch it; otherwise the copy closes on return.
bool Server::HandOver(vuna::UniqueFd socket, const ucred& peer) {
    auto process = TakeClientProcess(peer.pid);
    if (process == clientProcesses_.end()) {
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (spare_ < 0 && !SpawnSpare()) {
            break;
        }
        Worker& spare = workers_.find(spare_)->second;
        Handover handover;
        handover.connection = ++nextConnection_;
        handover.uid = peer.uid;
        handover.pid = peer.pid;
        handover.uidSlot = UidSlot(peer.uid);
        if (WorkerLink::Send(spare.control.Get(), handover,
                             SentFiles{socket, spare.regionFd, process->second.fd, serviceFd_})) {
            WatchHangUp(spare, std::move(socket), handover.connection);
            RecordHandOver(spare, handover, process->second);
            return true;
        }
        // The spare is gone or going: it is reaped as any worker, and another one tried.
        kill(spare_, SIGKILL);
        spare_ = -1;
    }
    if (process->second.connections == 0) {
        clientProcesses_.erase(process);
    }
    SERVER_LOGE("connection refused: no worker for it");
    return false;
}

std::map<pid_t, Server::ClientProcess>::iterator Server::TakeClientProcess(pid_t pid) {
    auto process = clientProcesses_.find(pid);
    if (process != clientProcesses_.end()) {
        return process;
    }
    ClientProcess fresh;
    if (!LedgerRegions::MakeClientProcess(fresh.fd, fresh.mapping)) {
        SERVER_LOGE("connection refused: no share for process %d", static_cast<int>(pid));
        return clientProcesses_.end();
    }
    return clientProcesses_.emplace(pid, std::move(fresh)).first;
}

// Watched for its hang-up only: no wake-up for the requests on it. Unwatched, the worker is left
// to end by itself.
void Server::WatchHangUp(Worker& worker, vuna::UniqueFd socket, uint64_t connection) {
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.u64 = static_cast<uint64_t>(worker.pid);
    if (epoll_ctl(hangUps_.Get(), EPOLL_CTL_ADD, socket.Get(), &event) == 0) {
        worker.client = std::move(socket);
    } else {
        SERVER_LOGE("connection %llu not watched for its hang-up, errno %d",
                    static_cast<unsigned long long>(connection), errno);
    }
}

// Under the statistics lock: the worker list is read there.
void Server::RecordHandOver(Worker& spare, const Handover& handover, ClientProcess& process) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    spare.connection = handover.connection;
    spare.uid = handover.uid;
    spare.clientPid = handover.pid;
    ++process.connections;
    spare.regionFd.Reset();
    spare_ = -1;
    ++perUid_[handover.uid];
    ++serving_;
}

// A spare worker, started with its control socket and its region.
bool Server::SpawnSpare() {
    vuna::UniqueFd ours;
    vuna::UniqueFd theirs;
    if (!ControlPair(ours, theirs)) {
        return false;
    }
    Worker worker;
    if (!LedgerRegions::MakeWorker(worker.regionFd, worker.regionMapping)) {
        return false;
    }
    const pid_t pid = SpawnWorker(workerArgs_, theirs);
    if (pid < 0) {
        return false;
    }
    worker.pid = pid;
    worker.control = std::move(ours);
    worker.stats = std::make_unique<ServerStats>(&worker.Region().stats);
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        workers_.emplace(pid, std::move(worker));
    }
    spare_ = pid;
    return true;
}

void Server::Reap(bool stopping) {
    while (ReapOne(WNOHANG, stopping)) {
    }
}

bool Server::ReapOne(int waitFlags, bool stopping) {
    int status = 0;
    const pid_t pid = vuna::RetryOnEintr([&] { return waitpid(-1, &status, waitFlags); });
    if (pid <= 0) {
        return false;
    }
    auto it = workers_.find(pid);
    if (it != workers_.end()) {
        ForgetConnection(it->second);
        Retire(it->second, status, stopping);
        if (pid == spare_) {
            spare_ = -1;
        }
        std::lock_guard<std::mutex> lock(statsMutex_);
        workers_.erase(it);
    }
    return true;
}

// Logs (unless it ended cleanly) and counts how `worker` ended, keeps its counts and gives back its
// connection's place.
void Server::Retire(Worker& worker, int status, bool stopping) {
    const End how = HowEnded(worker, status, stopping);
    LogEnd(worker, how, status, stopping);
    if (worker.connection != 0) {
        GiveBack(worker);
    }
    std::lock_guard<std::mutex> lock(statsMutex_);
    retired_.AddFrom(*worker.stats);
    if (worker.connection != 0) {
        ++ends_[how];
        lastEnded_.push_back(
            Ended{worker.pid, worker.uid, how, WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)});
        if (lastEnded_.size() > LAST_ENDED) {
            lastEnded_.pop_front();
        }
    }
}

Server::End Server::HowEnded(const Worker& worker, int status, bool stopping) {
    const bool refused = worker.Region().memoryRefused.load() != 0;
    if (WIFSIGNALED(status) && stopping && WTERMSIG(status) == SIGTERM) {
        return END_CLEAN;  // told to stop before it had set up its own handling of the signal
    }
    if (WIFSIGNALED(status) && worker.killedGone && WTERMSIG(status) == SIGKILL) {
        return END_KILLED_GONE;
    }
    if (WIFSIGNALED(status)) {
        return stopping && WTERMSIG(status) == SIGKILL ? END_STOP : refused ? END_MEMORY : END_SIGNAL;
    }
    if (WEXITSTATUS(status) != 0 && refused) {
        return END_MEMORY;
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return END_CLEAN;
        case WORKER_EXIT_MEMORY:
            return END_MEMORY;
        case WORKER_EXIT_BUSY_GONE:
            return END_BUSY_GONE;
        default:
            return END_STATUS;
    }
}

// Nothing for a worker that ended cleanly, nor for a spare while the server stops.
void Server::LogEnd(const Worker& worker, End how, int status, bool stopping) const {
    if (worker.connection == 0) {
        if (how != END_CLEAN && !stopping) {
            SERVER_LOGE("spare worker %d %s", static_cast<int>(worker.pid), DescribeEnd(status).c_str());
        }
    } else if (how == END_STOP) {
        SERVER_LOGE("connection %llu still busy after %u ms, its worker %d killed",
                    static_cast<unsigned long long>(worker.connection), settings_.stopTimeoutMs,
                    static_cast<int>(worker.pid));
    } else if (how == END_KILLED_GONE) {
        SERVER_LOGE(
            "connection %llu of uid %u: worker %d still running %d ms after its connection ended, killed",
            static_cast<unsigned long long>(worker.connection), static_cast<unsigned>(worker.uid),
            static_cast<int>(worker.pid), WORKER_GONE_LIMIT_MS);
    } else if (how != END_CLEAN) {
        SERVER_LOGE("connection %llu of uid %u: worker %d %s%s",
                    static_cast<unsigned long long>(worker.connection), static_cast<unsigned>(worker.uid),
                    static_cast<int>(worker.pid), DescribeEnd(status).c_str(),
                    how == END_MEMORY ? ", memory budget" : "");
    }
}

// Whatever the worker held of the client file bytes, of the busy count and of its client process's
// quota is given back for it, and its connection's place too.
void Server::GiveBack(Worker& worker) {
    ServiceRegion& service = LedgerRegions::Service(service_);
    auto slot = uidSlots_.find(worker.uid);
    auto process = clientProcesses_.find(worker.clientPid);
    Ledgers::Forget(worker.Region(), service, slot != uidSlots_.end() ? &service.Uid(slot->second) : nullptr,
                    process != clientProcesses_.end() ? &process->second.Region() : nullptr);
    if (process != clientProcesses_.end() && --process->second.connections == 0) {
        clientProcesses_.erase(process);
    }
    auto held = perUid_.find(worker.uid);
    if (held != perUid_.end() && --held->second == 0) {
        perUid_.erase(held);
        ReleaseUidSlot(worker.uid);
    }
    --serving_;
}

// Every worker is told to stop: each answers the command it runs (its engine told to give up)
// within the stop timeout and ends; whatever still runs a moment after is killed.
void Server::StopAll() {
    for (auto& entry : workers_) {
        kill(entry.first, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings_.stopTimeoutMs + STOP_KILL_MARGIN_MS);
    while (!workers_.empty() && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{signals_.Get(), POLLIN, 0};
        if (poll(&fd, 1, STOP_TICK_MS) > 0) {
            signalfd_siginfo info{};
            while (read(signals_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
            }
        }
        Reap(true);
    }
    for (auto& entry : workers_) {
        kill(entry.first, SIGKILL);
    }
    while (!workers_.empty() && ReapOne(0, true)) {
    }
    spare_ = -1;
}

std::string Server::RenderStats() {
    std::lock_guard<std::mutex> lock(statsMutex_);
    ServerStats total;
    total.SetStartNs(retired_.StartNs());
    total.AddFrom(retired_);
    std::string workers;
    for (const auto& entry : workers_) {
        const Worker& worker = entry.second;
        total.AddFrom(*worker.stats);
        if (worker.connection != 0) {
            workers += "worker " + std::to_string(worker.pid) + " " + std::to_string(worker.uid) + " " +
                       std::to_string(worker.stats->Services()) + " " +
                       std::to_string(ResidentKib(worker.pid)) + "\n";
        }
    }
    for (size_t how = 0; how < END_COUNT; ++how) {
        if (ends_[how] != 0) {
            workers += std::string("ended ") + END_NAMES[how] + " " + std::to_string(ends_[how]) + "\n";
        }
    }
    for (const Ended& ended : lastEnded_) {
        workers += "last_ended " + std::to_string(ended.pid) + " " + std::to_string(ended.uid) + " " +
                   END_NAMES[ended.how] + " " + std::to_string(ended.detail) + "\n";
    }
    return total.Render(workers);
}

}  // namespace aiengine
