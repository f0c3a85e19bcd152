/*
 * aiengine_server: listens on <runtime dir>/aiengine_server.sock (or on the socket a service
 * manager hands over, see socket_activation.h), admits clients whose uid is on
 * the allow list (refused ones are logged and closed unanswered), runs each connection on its own
 * thread, serves its statistics on <runtime dir>/aiengine_stat.sock (stat_server.h), and on
 * SIGTERM or SIGINT stops every connection, removes the sockets it made and returns 0.
 * SIGTERM and SIGINT must be blocked in every thread before the server is constructed.
 */
#ifndef AIENGINE_SERVER_H
#define AIENGINE_SERVER_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "borrowed_fd.h"
#include "connection.h"
#include "plugin_host.h"
#include "plugin_registry.h"
#include "process_share.h"
#include "server_settings.h"
#include "server_stats.h"
#include "stat_server.h"
#include "unique_fd.h"

namespace aiengine {

class Server {
public:
    explicit Server(ServerSettings settings);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // 0 after a clean stop; 1 when the server could not start.
    int Run();
    // True after Run when a connection thread did not finish within the stop timeout: it still
    // runs and uses this object, so the process must end with _exit instead of destroying it.
    bool LeftThreadsBehind() const { return leftBehind_; }

private:
    struct Slot {
        std::shared_ptr<Connection> connection;
        std::thread thread;
        std::shared_ptr<ProcessShare> share;
    };

    bool Start();
    void Serve();
    void Accept();
    bool Admit(vuna::BorrowedFd socket, ucred& peer) const;
    bool Launch(vuna::UniqueFd socket, const std::shared_ptr<ProcessShare>& share);
    void ReapFinished();
    void StopAll();

    ServerSettings settings_;
    PluginHost host_;
    PluginRegistry plugins_;
    ServerStats stats_;
    StatServer statServer_;
    std::string socketPath_;
    bool activated_ = false;
    vuna::UniqueFd listener_;
    vuna::UniqueFd signals_;
    vuna::UniqueFd finishedEvent_;
    std::map<uint64_t, Slot> slots_;  // touched by the main thread only
    uint64_t nextSlot_ = 0;
    std::map<pid_t, std::shared_ptr<ProcessShare>> shares_;  // by peer pid; main thread only
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    std::mutex finishedMutex_;
    std::vector<uint64_t> finished_;
    bool leftBehind_ = false;
};

}  // namespace aiengine

#endif
