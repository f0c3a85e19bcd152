/*
 * aiengine_server, the broker: listens on <runtime dir>/aiengine_server.sock (or on the socket a
 * service manager hands over, see socket_activation.h), admits clients whose uid is on the allow
 * list and within the caps (refused ones are logged and closed unanswered), and hands each
 * admitted connection to a worker process of its own (aiengine_worker, worker_link.h), which
 * serves it directly; the broker keeps no copy of it. One worker is kept spare, started ahead, so
 * a client does not wait for a program to start. The broker serves the statistics of all its
 * workers on <runtime dir>/aiengine_stat.sock (stat_server.h) and, on SIGTERM or SIGINT, stops the
 * workers (each gets --stop-timeout-ms to answer what it runs, then is killed), removes the
 * sockets it made and returns 0.
 *
 * A worker that ends, however it ends, affects its own client only: the client's socket closes
 * with it. The broker keeps its own reference to each connection it handed over, only to see its
 * hang-up (the worker's shutdown of it when it ends, or the client's close): a worker still there
 * WORKER_GONE_LIMIT_MS later is killed, wherever it is stuck. The broker logs one line for a worker
 * that did not end cleanly and counts every end.
 * SIGTERM, SIGINT and SIGCHLD must be blocked in every thread before the server is constructed.
 */
#ifndef AIENGINE_SERVER_H
#define AIENGINE_SERVER_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "borrowed_fd.h"
#include "ledger_regions.h"
#include "scoped_mapping.h"
#include "server_settings.h"
#include "server_stats.h"
#include "stat_server.h"
#include "unique_fd.h"
#include "worker_link.h"

namespace aiengine {

class Server {
public:
    explicit Server(ServerSettings settings);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // 0 after a clean stop; 1 when the server could not start.
    int Run();

private:
    struct Worker {
        pid_t pid = -1;
        vuna::UniqueFd control;
        vuna::UniqueFd regionFd;  // until handed over with the connection
        vuna::ScopedMapping regionMapping;
        std::unique_ptr<ServerStats> stats;
        WorkerRegion& Region() const { return LedgerRegions::Worker(regionMapping); }
        uint64_t connection = 0;  // 0: the spare, serving nobody yet
        uid_t uid = 0;
        pid_t clientPid = 0;
        // The broker's reference to the connection, watched for its hang-up until it is seen.
        vuna::UniqueFd client;
        // When the worker is killed unless it ended: WORKER_GONE_LIMIT_MS after the hang-up.
        std::chrono::steady_clock::time_point goneDeadline = std::chrono::steady_clock::time_point::max();
        bool killedGone = false;
    };
    // A client process with connections: the region of its quota's ledger, mapped here and in each
    // of its workers.
    struct ClientProcess {
        vuna::UniqueFd fd;
        vuna::ScopedMapping mapping;
        uint32_t connections = 0;
        ClientProcessRegion& Region() const { return LedgerRegions::ClientProcess(mapping); }
    };
    // How workers ended, for the log and the statistics.
    enum End : size_t {
        END_CLEAN,
        END_SIGNAL,
        END_STATUS,
        END_MEMORY,
        END_BUSY_GONE,
        END_STOP,
        END_KILLED_GONE,
        END_COUNT
    };
    struct Ended {
        pid_t pid;
        uid_t uid;
        End how;
        int detail;  // the signal or exit status
    };

    static const char* const END_NAMES[END_COUNT];

    // The steps of the start; false (logged) when the server cannot serve.
    bool Start();
    bool PrepareWorkerCommand();
    bool OpenEventDescriptors();
    void LogConfinement() const;
    bool Listen();

    void Serve();
    void Accept();
    void PauseAccepting();
    bool Admit(vuna::BorrowedFd socket, ucred& peer) const;
    // Whether the caps leave room for one more connection of `peer` (logged when not).
    bool WithinCaps(const ucred& peer);
    // Stops counting `uid` when it holds no connection.
    void ForgetUidIfIdle(uid_t uid);
    bool HandOver(vuna::UniqueFd socket, const ucred& peer);
    // The client process `pid`, made when it has no connection yet; end() (logged) when it cannot be.
    std::map<pid_t, ClientProcess>::iterator TakeClientProcess(pid_t pid);
    void WatchHangUp(Worker& worker, vuna::UniqueFd socket, uint64_t connection);
    // The spare serves the connection of `handover` from now on.
    void RecordHandOver(Worker& spare, const Handover& handover, ClientProcess& process);
    // The slot of client uid `uid`'s part of the service's region, taken for it while it is served.
    uint32_t UidSlot(uid_t uid);
    void ReleaseUidSlot(uid_t uid);
    bool SpawnSpare();
    // Takes the hang-ups the watch reports: each such worker gets its deadline.
    void TakeHangUps();
    // Kills every worker past its deadline; the time until the next one (-1: none).
    int KillWorkersGone();
    // Stops watching `worker`'s connection and drops the broker's reference to it.
    void ForgetConnection(Worker& worker);
    // Retires every worker that ended; `stopping` while the server stops them.
    void Reap(bool stopping = false);
    // Waits for one child (`waitFlags` of waitpid) and retires it if it was a worker; false when
    // none had ended (WNOHANG) or there is none.
    bool ReapOne(int waitFlags, bool stopping);
    void Retire(Worker& worker, int status, bool stopping);
    static End HowEnded(const Worker& worker, int status, bool stopping);
    void LogEnd(const Worker& worker, End how, int status, bool stopping) const;
    void GiveBack(Worker& worker);
    void StopAll();
    std::string RenderStats();

    ServerSettings settings_;
    std::string workerProgram_;
    std::vector<std::string> workerArgs_;
    StatServer statServer_;
    std::string socketPath_;
    bool activated_ = false;
    vuna::UniqueFd listener_;
    vuna::UniqueFd signals_;
    vuna::UniqueFd hangUps_;  // epoll set of the connections handed over, each for its hang-up only
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    uint32_t perUidMax_ = 1;
    uint64_t nextConnection_ = 0;
    pid_t spare_ = -1;
    std::map<uid_t, uint32_t> perUid_;                // connections served, by client uid; main thread only
    std::map<pid_t, ClientProcess> clientProcesses_;  // by pid, while it has connections; main thread only
    // The slot of each client uid served in the service's region, and which are in use.
    std::map<uid_t, uint32_t> uidSlots_;
    std::vector<bool> slotUsed_;
    vuna::UniqueFd serviceFd_;  // the service's region, which every worker shares
    vuna::ScopedMapping service_;
    uint32_t serving_ = 0;  // main thread only
    // What the statistics thread reads besides the main thread, which alone changes it.
    std::mutex statsMutex_;
    std::map<pid_t, Worker> workers_;
    ServerStats retired_;  // the counts of workers that ended
    uint64_t ends_[END_COUNT] = {};
    std::deque<Ended> lastEnded_;
};

}  // namespace aiengine

#endif
