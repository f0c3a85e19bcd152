// Runs a program as a child process and collects what it says: its exit status, standard output
// and standard error. The child may get its own environment changes, another uid, and a set-up
// step between fork and exec; nothing is allocated in the child (spawn.h). Every descriptor the run
// opens is closed again before it returns.
#ifndef VUNA_TEST_CHILD_RUN_H
#define VUNA_TEST_CHILD_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eintr.h"
#include "emulation.h"
#include "run_as.h"
#include "spawn.h"
#include "unique_fd.h"

namespace vuna::test {

struct ChildInvocation {
    std::vector<std::string> argv;     // argv[0] is the program's path
    std::vector<std::string> env;      // "KEY=VALUE" sets, a bare "KEY" unsets
    int uid = -1;                      // >= 0: setgid/setuid to this id before exec
    std::function<bool()> beforeExec;  // runs in the child last before exec, async-signal-safe calls
                                       // only (no allocation); false: exit 125
    std::string emulator;              // a program that runs argv under an emulator, or empty
    int timeoutMs = 20000;             // then the child is killed and `status` is -1
};

struct ChildResult {
    int status = -1;  // exit status; -1 when killed by a signal, timed out or not started
    std::string out;
    std::string err;
};

// The emulator command of a cross build, as the build gives it to tests (empty natively).
inline std::string TestEmulator() {
    return RunsEmulated() ? VUNA_TEST_EMULATOR_COMMAND : "";
}

namespace detail {

// Reads both pipes until both close or the deadline passes; false on timeout.
inline bool Drain(int outFd, int errFd, ChildResult& result, std::chrono::steady_clock::time_point end) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int remaining = 2;
    char buffer[4096];
    while (remaining > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = RetryOnEintr([&] { return read(fds[i].fd, buffer, sizeof(buffer)); });
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --remaining;
            }
        }
    }
    return true;
}

}  // namespace detail

inline ChildResult RunChild(const ChildInvocation& invocation) {
    ChildResult result;
    FdPair out = Pipe();
    FdPair err = Pipe();
    if (!out.first.Valid() || !err.first.Valid()) {
        return result;
    }
    std::vector<std::string> args;
    if (!invocation.emulator.empty()) {
        args.push_back(invocation.emulator);
    }
    args.insert(args.end(), invocation.argv.begin(), invocation.argv.end());
    const ExecImage image(std::move(args), invocation.env);
    const int outEnd = out.second.Get();
    const int errEnd = err.second.Get();
    const pid_t pid = Spawn(
        image,
        [&] {
            if (dup2(outEnd, STDOUT_FILENO) < 0 || dup2(errEnd, STDERR_FILENO) < 0) {
                _exit(126);
            }
            if (invocation.uid >= 0 && !DropToUid(static_cast<uid_t>(invocation.uid))) {
                _exit(126);
            }
            return !invocation.beforeExec || invocation.beforeExec();
        },
        125);
    out.second.Reset();
    err.second.Reset();
    if (pid < 0) {
        return result;
    }
    const bool drained =
        detail::Drain(out.first.Get(), err.first.Get(), result,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(invocation.timeoutMs));
    out.first.Reset();
    err.first.Reset();
    if (!drained) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    RetryOnEintr([&] { return waitpid(pid, &status, 0); });
    result.status = drained && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The lines of `text`, without their newlines.
inline std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace vuna::test

#endif
