/*
 * Brings up the iceoryx daemon for the benchmark and then joins this process to it. Start() checks
 * its prerequisites, launches the child, and polls the log and the socket until both show that the
 * daemon is up. Only then is the runtime created. A failure before that point is returned as text,
 * with the child stopped if it had been launched.
 */
#include "roudi_daemon.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#include "iceoryx_service.h"

namespace vuna::bench::peers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto READY_LIMIT = std::chrono::seconds(20);
constexpr const char* READY_LINE = "RouDi is ready for clients";
// Where iceoryx 2.0 puts the daemon's socket.
constexpr const char* ROUDI_SOCKET = "/tmp/roudi";

// Returns the first executable match in PATH order, or an empty string, which Start() reports as
// not installed. /usr/bin is searched only when PATH is unset.
std::string FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

// A file that cannot be opened reads as empty, so a log that does not exist yet means "not ready"
// and the polling goes on.
bool FileHolds(const std::string& path, const char* text) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

}  // namespace

std::string RoudiDaemon::Start() {
    const std::string roudi = FindOnPath("iox-roudi");
    const std::string config = ExecutableDir() + "/vuna_bench_peers_roudi.toml";
    if (roudi.empty()) {
        return "iox-roudi is not installed (Debian package iceoryx)";
    }
    if (!PathExists(config)) {
        return "no " + config;
    }
    // A socket already there would also satisfy half of the ready test below before our daemon had
    // made its own.
    if (PathExists(ROUDI_SOCKET)) {
        return std::string(ROUDI_SOCKET) + " exists: another iox-roudi is running";
    }
    logPath_ = ExecutableDir() + "/vuna_bench_peers_roudi.log";
    std::string error = daemon_.Start({roudi, "-c", config, "-l", "info"}, logPath_);
    const auto deadline = Clock::now() + READY_LIMIT;
    while (error.empty() && !(FileHolds(logPath_, READY_LINE) && PathExists(ROUDI_SOCKET))) {
        // Checked before the deadline so that a daemon that dies early is reported at once, not
        // after the full wait.
        if (!daemon_.Running()) {
            error = "iox-roudi exited; see " + logPath_;
        } else if (Clock::now() > deadline) {
            error = "iox-roudi not ready within 20 s; see " + logPath_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!error.empty()) {
        daemon_.Stop();
        return error;
    }
    // Warnings and errors only: the debug lines of the runtime would bury the table.
    iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn,
                                                             iox::log::LogLevelOutput::kHideLogLevel);
    // Comes after the log level is set, so that the runtime's first lines are already filtered.
    iox::runtime::PoshRuntime::initRuntime(IceoryxService::RuntimeName("vuna_bench_peers"));
    return std::string();
}

}  // namespace vuna::bench::peers
