// aiengine_worker: serves one client connection that aiengine_server hands over (worker_link.h).
// Started by the broker only, with the broker's own options; not a program to run by hand.
//
// Until the hand-over it is a spare: its plugin and model directories are open, and it waits on
// its control socket already inside the engines' sandbox (sandbox.h). Then it serves the
// connection on a thread of its own, while its main thread watches for the stop (SIGTERM from the
// broker) and for the client's hang-up: an engine still running a moment after its client has gone
// is ended with the whole worker. Once the connection is over the worker leaves at once with
// _exit: the exit handlers and destructors of the libraries its engines loaded (a BLAS pool
// joining its threads, say) are not run, so none of them can keep it alive. The broker ends a
// worker that is still there a little later all the same.
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "sanitizer_build.h"
#ifdef AIENGINE_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

#include "ai_infra_log.h"
#include "connection.h"
#include "eintr.h"
#include "page_fault_guard.h"
#include "plugin_host.h"
#include "plugin_registry.h"
#include "server_log.h"
#include "server_options.h"
#include "server_stats.h"
#include "worker_life.h"
#include "worker_link.h"

namespace aiengine {
namespace {

[[noreturn]] void Leave(int status);

// How long an engine may go on once its client has hung up: one that asks whether its caller is
// gone gives up well within it. The broker ends a worker still there WORKER_GONE_LIMIT_MS after the
// hang-up, so this ends before that and says why.
constexpr int GONE_GRACE_MS = 100;
static_assert(2 * GONE_GRACE_MS <= WORKER_GONE_LIMIT_MS, "the worker names its own end before the broker");
constexpr int STOP_TICK_MS = 50;
constexpr std::chrono::milliseconds STALLED_REPLY_ON_STOP{200};

// Where a refused allocation is counted for the broker, once the statistics region is mapped.
std::atomic<std::atomic<uint32_t>*> g_memoryRefused{nullptr};

// operator new found no memory within the budget: counted, then the usual std::bad_alloc, which
// the plugin boundary turns into a failed command.
void OnNoMemory() {
    if (std::atomic<uint32_t>* counter = g_memoryRefused.load()) {
        counter->fetch_add(1);
    }
    std::set_new_handler(nullptr);
    throw std::bad_alloc();
}

// The worker's memory budget: its data memory (heap, anonymous private mappings, thread stacks;
// not the client files it maps, nor the program's text) at most `bytes`, for good. Should the
// service's memory group run out all the same, the kernel ends a worker before the broker.
void ApplyMemoryBudget(uint64_t bytes) {
    static_cast<void>(std::set_new_handler(OnNoMemory));
    if (FILE* adj = std::fopen("/proc/self/oom_score_adj", "we")) {
        std::fputs("500", adj);
        std::fclose(adj);
    }
    if (bytes == 0 || SANITIZED) {
        return;  // the broker said so at its start
    }
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) {
        SERVER_LOGE("worker: memory budget of %llu bytes not set, errno %d",
                    static_cast<unsigned long long>(bytes), errno);
    }
}

// What the libraries the engines load read from the environment when they are loaded, which is
// after this: the plugins are loaded later, on the connection's thread.
// - The thread pools of a BLAS or an OpenMP runtime have one thread each in a worker, whatever the
//   machine's core count and whatever the server was started with. The engine's own pool is the one
//   sized by the command's CPU grant, which is never below one thread; a pool of one thread per
//   core of a library inside it would run beside that pool, outside the grant, and OpenBLAS's
//   threads alone take 128 MiB of data memory each (a 768 MiB budget holds five).
// - ONNX Runtime's Linux build would record usage, keep a device identifier in the home directory
//   and try to upload both: it is told not to.
void SetEngineLibrariesEnvironment() {
    for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS",
                             "BLIS_NUM_THREADS", "MKL_NUM_THREADS", "ORT_DISABLE_TELEMETRY"}) {
        setenv(name, "1", 1);
    }
}

// The worker dies with its broker, and serves nobody when the broker is already gone: the control
// socket's peer (the broker that made it) must still be our parent once the death signal is set.
bool TieToBroker() {
    ucred broker{};
    socklen_t length = sizeof(broker);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        getsockopt(WORKER_CONTROL_FD, SOL_SOCKET, SO_PEERCRED, &broker, &length) != 0 ||
        length != sizeof(broker) || broker.pid != getppid()) {
        return false;
    }
    return true;
}

// A spare waits for its hand-over; a stop before any connection came ends it at once (false).
bool AwaitHandOver(vuna::BorrowedFd signals) {
    pollfd waiting[2] = {{signals.Get(), POLLIN, 0}, {WORKER_CONTROL_FD, POLLIN, 0}};
    vuna::RetryOnEintr([&] { return poll(waiting, 2, -1); });
    return (waiting[0].revents & POLLIN) == 0;
}

// From now on a refused allocation is counted in the worker's region, for the broker.
void CountRefusedAllocations(WorkerRegion& region) {
    std::set_new_handler(nullptr);
    g_memoryRefused.store(&region.memoryRefused);
    std::set_new_handler(OnNoMemory);
}

// The main thread's view of the connection it serves: its end (`done`, written by the connection's
// thread), the stop signal and the client's hang-up. The hang-up is watched through epoll, which
// wakes for it alone, not for every request the connection's thread reads.
class Overseer {
public:
    Overseer(Connection& connection, const ServerSettings& settings, uint64_t id, vuna::BorrowedFd signals,
             vuna::BorrowedFd done, vuna::BorrowedFd client)
        : connection_(connection),
          settings_(settings),
          id_(id),
          signals_(signals),
          done_(done),
          client_(client) {}

    bool Watch() {
        watch_.Reset(epoll_create1(EPOLL_CLOEXEC));
        bool watching = watch_.Valid();
        for (const auto& [fd, events] : {std::pair<int, uint32_t>{done_.Get(), EPOLLIN},
                                         {signals_.Get(), EPOLLIN},
                                         {client_.Get(), EPOLLRDHUP}}) {
            epoll_event event{};
            event.events = events;
            event.data.fd = fd;
            watching = watching && epoll_ctl(watch_.Get(), EPOLL_CTL_ADD, fd, &event) == 0;
        }
        if (!watching) {
            SERVER_LOGE("worker: cannot watch its connection, errno %d", errno);
        }
        return watching;
    }

    // Sleeps until the connection is over, a stop signal comes or the client hangs up; an engine
    // still busy a moment after its client went ends the worker.
    void Run(const std::atomic<bool>& finished) {
        while (!finished.load()) {
            epoll_event events[3];
            const int ready = vuna::RetryOnEintr(
                [&] { return epoll_wait(watch_.Get(), events, 3, stopping_ ? STOP_TICK_MS : -1); });
            if (ready < 0) {
                break;
            }
            bool gone = false;
            bool stop = false;
            for (int i = 0; i < ready; ++i) {
                gone = gone || (events[i].data.fd == client_.Get() &&
                                (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
                stop = stop || events[i].data.fd == signals_.Get();
            }
            if (finished.load()) {
                break;
            }
            if (stopping_) {
                WhileStopping();
            }
            if (stop && !stopping_) {
                BeginStop();
            }
            if (gone) {
                AfterClientWent(finished);
                break;
            }
            if (stopping_ && stop) {
                // Only the first stop signal counts; the later ones are taken out of the way.
                signalfd_siginfo info{};
                while (read(signals_.Get(), &info, sizeof(info)) > 0) {
                }
            }
        }
    }

private:
    void BeginStop() {
        signalfd_siginfo info{};
        static_cast<void>(read(signals_.Get(), &info, sizeof(info)));
        stopping_ = true;
        stopDeadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.stopTimeoutMs);
        connection_.BeginStop();
    }
    void WhileStopping() {
        if (connection_.CloseIfReplyStalled(STALLED_REPLY_ON_STOP)) {
            SERVER_LOGE("connection %llu closed: its client takes no reply",
                        static_cast<unsigned long long>(id_));
        }
        if (std::chrono::steady_clock::now() >= stopDeadline_) {
            connection_.Stop();
        }
    }
    void AfterClientWent(const std::atomic<bool>& finished) {
        pollfd last{done_.Get(), POLLIN, 0};
        vuna::RetryOnEintr([&] { return poll(&last, 1, GONE_GRACE_MS); });
        if (!finished.load()) {
            SERVER_LOGE("connection %llu: engine still busy %d ms after its client went, worker ended",
                        static_cast<unsigned long long>(id_), GONE_GRACE_MS);
            Leave(WORKER_EXIT_BUSY_GONE);
        }
    }

    Connection& connection_;
    const ServerSettings& settings_;
    const uint64_t id_;
    const vuna::BorrowedFd signals_;
    const vuna::BorrowedFd done_;
    const vuna::BorrowedFd client_;
    vuna::UniqueFd watch_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopDeadline_ = std::chrono::steady_clock::time_point::max();
};

// Serves the connection handed over on a thread of its own, within the budgets of the ledgers that
// came with it, while the main thread oversees it; then leaves.
int Serve(const ServerSettings& settings, PluginRegistry& plugins, HandOver& taken, WorkerRegions& regions,
          vuna::BorrowedFd signals, vuna::BorrowedFd done) {
    WorkerRegion& region = regions.Worker();
    CountRefusedAllocations(region);
    CommandHandler::SetServiceIdBase(taken.handover.connection << 32);
    ServerStats stats(&region.stats);
    const vuna::BorrowedFd client = taken.files.connection;
    auto quota =
        std::make_shared<ClientProcessQuota>(&regions.ClientProcess().quota, &region.quotaHeld,
                                             settings.maxBusyPerProcess, settings.maxHandlesPerMessage);
    ServiceRegion& service = regions.Service();
    FileBudget files(settings.workerFileBytesMax, settings.fileBytesMax, &service.files,
                     &region.fileBytesHeld, settings.fileBytesMax / 2,
                     &service.Uid(taken.handover.uidSlot).uidFiles);
    CpuBudget cores(CpuBudget::ServiceCores(settings.cpus), &service.cpu, &region.cpuBusy);
    CpuBudget::Install(&cores);
    Connection connection(std::move(taken.files.connection), settings, plugins, &stats, quota, &files);
    Overseer overseer(connection, settings, taken.handover.connection, signals, done, client);
    if (!overseer.Watch()) {
        return WORKER_EXIT_SETUP;
    }
    std::atomic<bool> finished{false};
    std::thread thread([&connection, &finished, done] {
        connection.Run();
        finished.store(true);
        const uint64_t one = 1;
        static_cast<void>(write(done.Get(), &one, sizeof(one)));
    });
    overseer.Run(finished);
    thread.join();
    // The client sees its connection end now, though the broker still holds it.
    connection.Stop();
    CpuBudget::Install(nullptr);
    Leave(0);
}

// The worker's life: its directories opened, the sandbox entered while still a spare, the
// hand-over taken, its regions mapped, the connection served.
int Live(ServerSettings settings) {
    // What a connection keeps mapped is part of what its worker may map at all.
    settings.maxMappedBytes = std::min(settings.maxMappedBytes, settings.workerFileBytesMax);
    PluginHost host(settings.modelDir, settings.cascadeDir);
    PluginRegistry plugins(settings.pluginDir, &host);
    if (!plugins.Open() || !host.Open(settings.modelDirGiven, settings.cascadeDirGiven)) {
        return WORKER_EXIT_SETUP;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    vuna::UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    vuna::UniqueFd done(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signals.Valid() || !done.Valid()) {
        SERVER_LOGE("worker: cannot set up, errno %d", errno);
        return WORKER_EXIT_SETUP;
    }
    // Confined while still a spare, off its client's way, and before any thread exists, so that the
    // connection's thread and every thread an engine makes are: plugins are loaded from then on,
    // from the directories the sandbox leaves readable. The hand-over only receives descriptors.
    SandboxReport sandbox;
    if (!EnterWorkerSandbox(settings, sandbox)) {
        return WORKER_EXIT_SANDBOX;
    }
    if (!AwaitHandOver(signals)) {
        return 0;
    }
    HandOver taken;
    WorkerRegions regions;
    if (!TakeHandOver(WORKER_CONTROL_FD, taken) || !regions.Map(taken)) {
        return WORKER_EXIT_SETUP;  // the broker went, or sent nothing we can serve
    }
    return Serve(settings, plugins, taken, regions, signals, done);
}

// The worker's one way out once it has set up: what the program wrote is flushed, a sanitizer's
// leak check still runs, and no library's exit handler does.
void Leave(int status) {
    std::fflush(nullptr);
#ifdef AIENGINE_ADDRESS_SANITIZER
    __lsan_do_leak_check();
#endif
    _exit(status);
}

}  // namespace
}  // namespace aiengine

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!aiengine::TieToBroker()) {
        return aiengine::WORKER_EXIT_SETUP;  // not started by aiengine_server, or it is gone already
    }
    aiengine::ServerSettings settings;
    std::string text;
    if (aiengine::ServerOptions::Parse(argc, argv, settings, text) != aiengine::ParseOutcome::RUN) {
        std::fprintf(stderr, "aiengine_worker: %s\n", text.c_str());
        return aiengine::WORKER_EXIT_SETUP;
    }
    if (!settings.logTarget.empty() && AI_Log_SetTarget(settings.logTarget.c_str()) != 0) {
        return aiengine::WORKER_EXIT_SETUP;
    }
    aiengine::ApplyMemoryBudget(settings.workerMemoryMax);
    aiengine::SetEngineLibrariesEnvironment();
    aiengine::Leave(aiengine::Live(settings));
}
