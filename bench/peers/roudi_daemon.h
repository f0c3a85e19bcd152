/*
 * The iox-roudi daemon of the iceoryx cases and this process's iceoryx runtime. Start() runs
 * iox-roudi with the configuration beside the benchmark (mempools holding 64 MiB chunks), waits
 * for it to report that it is ready, and registers this process with it. An iox-roudi that is
 * already running (someone else's) is an error: its mempools are not ours.
 *
 * The daemon outlives every other peer and stops when this process ends (it was started with
 * SIGTERM as its parent-death signal). It cannot be stopped earlier: on its way down iox-roudi
 * sends SIGTERM to every process registered with it, and this one stays registered until exit.
 */
#ifndef VUNA_BENCH_PEERS_ROUDI_DAEMON_H
#define VUNA_BENCH_PEERS_ROUDI_DAEMON_H

#include <string>

#include "child_process.h"

namespace vuna::bench::peers {

class RoudiDaemon {
public:
    RoudiDaemon() = default;
    ~RoudiDaemon() { daemon_.Detach(); }
    RoudiDaemon(const RoudiDaemon&) = delete;
    RoudiDaemon& operator=(const RoudiDaemon&) = delete;

    // Empty on success, otherwise why the daemon or the runtime could not be started.
    std::string Start();

private:
    ChildProcess daemon_;
    std::string logPath_;
};

}  // namespace vuna::bench::peers

#endif
