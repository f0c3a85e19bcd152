/*
 * The iox-roudi daemon of the iceoryx cases and this process's iceoryx runtime. Start() runs
 * iox-roudi with the configuration beside the benchmark (mempools holding 64 MiB chunks), waits
 * for it to report that it is ready, and registers this process with it. An iox-roudi that is
 * already running (someone else's) is an error: its mempools are not ours.
 */
#ifndef VUNA_BENCH_PEERS_ROUDI_DAEMON_H
#define VUNA_BENCH_PEERS_ROUDI_DAEMON_H

#include <string>

#include "child_process.h"

namespace vuna::bench::peers {

class RoudiDaemon {
public:
    RoudiDaemon() = default;
    ~RoudiDaemon() { Stop(); }
    RoudiDaemon(const RoudiDaemon&) = delete;
    RoudiDaemon& operator=(const RoudiDaemon&) = delete;

    // Empty on success, otherwise why the daemon or the runtime could not be started.
    std::string Start();
    void Stop();

private:
    ChildProcess daemon_;
    std::string logPath_;
};

}  // namespace vuna::bench::peers

#endif
