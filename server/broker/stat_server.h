/*
 * The statistics socket, <runtime dir>/aiengine_stat.sock (mode 0600), served on a thread of its
 * own: each connection gets one record rendered by the given function (ServerStats::Render and
 * what the server adds, format in stat_format.h) and is closed. Only the server's own uid and root are
 * answered; anyone else who gets through the file mode is logged and closed unanswered. A reader that does
 * not read cannot hold the thread: the record is sent without waiting, or not at all.
 */
#ifndef AIENGINE_STAT_SERVER_H
#define AIENGINE_STAT_SERVER_H

#include <functional>
#include <string>
#include <thread>

#include "borrowed_fd.h"
#include "server_stats.h"
#include "unique_fd.h"

namespace aiengine {

class StatServer {
public:
    // `render` is called on the statistics thread, once per reader.
    explicit StatServer(std::function<std::string()> render) : render_(std::move(render)) {}
    ~StatServer() { Stop(); }
    StatServer(const StatServer&) = delete;
    StatServer& operator=(const StatServer&) = delete;

    // Binds and listens on `path` (replacing a stale socket file) and starts the thread; false
    // (logged) when it cannot.
    bool Start(const std::string& path);
    // Stops the thread and removes the socket; safe to call more than once.
    void Stop();

private:
    void Serve();
    void Answer(vuna::BorrowedFd socket) const;

    const std::function<std::string()> render_;
    std::string path_;
    vuna::UniqueFd listener_;
    vuna::UniqueFd stopEvent_;
    std::thread thread_;
};

}  // namespace aiengine

#endif
