// The one launcher of aiengine_server for tests and benchmarks: runs it as a child process (through
// the cross-compiling emulator when there is one) in a runtime directory, waits until its socket
// accepts connections, stops it, and reads its descriptor count from /proc.
#ifndef VUNA_TEST_SERVER_PROCESS_H
#define VUNA_TEST_SERVER_PROCESS_H

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulation.h"
#include "open_fds.h"
#include "run_as.h"
#include "spawn.h"
#include "staged_tree.h"
#include "stat_socket.h"
#include "temp_dir.h"
#include "unix_listeners.h"

// The server binary and the emulator prefix of a build that runs its tests under one (a CMake
// list); aiengine_server_test_support defines both. Programs that find the server elsewhere name
// it when they construct the launcher.
#ifndef AIENGINE_SERVER_PATH
#define AIENGINE_SERVER_PATH ""
#endif
#ifndef AIENGINE_WORKER_PATH
#define AIENGINE_WORKER_PATH ""
#endif
#ifndef AIENGINE_EMULATOR
#define AIENGINE_EMULATOR ""
#endif

namespace vuna::test {

// Copies the build's server into `tree`'s bin/ with the worker program it starts beside it; the
// copy's path, empty when a copy failed.
inline std::string StageServer(StagedTree& tree) {
    const std::string server = tree.AddProgram(AIENGINE_SERVER_PATH);
    return tree.AddProgram(AIENGINE_WORKER_PATH).empty() ? std::string() : server;
}

class ServerProcess {
public:
    // Room for one statistics record however many workers it lists.
    static constexpr size_t STAT_RECORD_CAPACITY = 1u << 20;

    explicit ServerProcess(std::string program = AIENGINE_SERVER_PATH) : program_(std::move(program)) {}
    ~ServerProcess() { Kill(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The descriptor limit (soft, hard) the next Start gives the server; none: the test's own.
    void SetDescriptorLimit(rlim_t soft, rlim_t hard) {
        limit_ = rlimit{soft, hard};
        limited_ = true;
    }

    // The server gets SIGTERM when the thread that started it ends (for a suite-wide server that
    // must not outlive a crashed benchmark).
    void DieWithParent() { dieWithParent_ = true; }

    // Starts the server and waits (up to 10 s) until its socket accepts connections. With
    // runAsUid >= 0 the server drops to that uid (and gid) first. False when it exited first or
    // took longer.
    bool Start(const std::string& runtimeDir, const std::string& pluginDir,
               const std::vector<std::string>& extra = {}, int runAsUid = -1) {
        socketPath_ = runtimeDir + "/aiengine_server.sock";
        std::vector<std::string> args = Emulator();
        args.insert(args.end(), {program_, "--runtime-dir", runtimeDir, "--plugin-dir", pluginDir});
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t parent = getpid();
        // The server starts its workers through the same emulator.
        std::vector<std::string> env = env_;
        if (RunsEmulated()) {
            env.push_back("AIENGINE_WORKER_EMULATOR=" + emulator_);
        }
        const ExecImage image(std::move(args), env);
        pid_ = Spawn(image, [&] {
            return (!dieWithParent_ || (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() == parent)) &&
                   (runAsUid < 0 || DropToUid(static_cast<uid_t>(runAsUid))) &&
                   (!limited_ || setrlimit(RLIMIT_NOFILE, &limit_) == 0);
        });
        return pid_ > 0 && !program_.empty() && WaitForSocket();
    }

    // Runs `program` (a copy of the server, say) under `emulator` with the "KEY=VALUE" entries of
    // `env` added, instead of the build's server under the build's emulator; for the next Start.
    void UseProgram(const std::string& program, const std::string& emulator,
                    const std::vector<std::string>& env) {
        program_ = program;
        emulator_ = emulator;
        env_ = env;
    }

    // SIGTERM, then the exit status (-1 unless it exited normally within 10 s).
    int Stop() {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        return Reap(std::chrono::seconds(10));
    }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Reap(std::chrono::seconds(10));
        }
    }

    pid_t Pid() const { return pid_; }
    const std::string& SocketPath() const { return socketPath_; }
    // The statistics socket beside the listening one.
    std::string StatPath() const {
        return socketPath_.substr(0, socketPath_.rfind('/') + 1) + "aiengine_stat.sock";
    }
    // The worker processes serving a connection now, as the server's statistics list them (the
    // spare worker, serving nobody, is not among them); empty when there are none or no statistics.
    std::vector<pid_t> Workers() const {
        std::vector<pid_t> pids;
        std::istringstream lines(ReadStatSocket(StatPath(), STAT_RECORD_CAPACITY));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("worker ", 0) == 0) {
                pids.push_back(static_cast<pid_t>(std::stol(line.substr(7))));
            }
        }
        return pids;
    }
    // The descriptors of the server and of its workers serving a connection; with an emulator the
    // emulators' counts, which move alike.
    size_t FdCount() const {
        size_t count = OpenFdCountOf(pid_);
        for (pid_t worker : Workers()) {
            count += OpenFdCountOf(worker);
        }
        return count;
    }
    // The count once it has held still for 100 ms (connections close, and workers end, asynchronously).
    size_t StableFdCount() const {
        size_t last = FdCount();
        for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const size_t now = FdCount();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }

private:
    std::vector<std::string> Emulator() const {
        std::vector<std::string> parts;
        if (!RunsEmulated()) {
            return parts;
        }
        std::stringstream list(emulator_);
        for (std::string part; std::getline(list, part, ';');) {
            if (!part.empty()) {
                parts.push_back(part);
            }
        }
        return parts;
    }

    // Listening, not merely present: a killed server leaves its socket file behind. Read from the
    // kernel's socket table rather than by a probe connection, which the server would accept and
    // release at a moment of its own, after Start returned: a test counting connection slots or
    // descriptors would find the probe's among them.
    bool WaitForSocket() const {
        for (int i = 0; i < 1000; ++i) {
            if (ListensOn(socketPath_, pid_)) {
                return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int Reap(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    std::string socketPath_;
    std::string program_;
    std::string emulator_ = AIENGINE_EMULATOR;
    bool dieWithParent_ = false;
    std::vector<std::string> env_;
    bool limited_ = false;
    rlimit limit_{};
};

}  // namespace vuna::test

#endif
