/*
 * Runs a helper program as a child process: starts it, waits for a path it creates, and stops it.
 * The methods share pid_, where a value of 0 or less means there is no child. Whichever of Running
 * and Stop reaps the child resets it, so a process number that may since have been reused is never
 * signalled.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vuna::bench::peers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto POLL_STEP = std::chrono::milliseconds(5);

// Between fork and exec only async-signal-safe calls: the parent may run other threads.
[[noreturn]] void ExecChild(char* const* argv, const char* logPath, pid_t parent) {
    // Set before the parent check: a parent that died earlier would send no signal, and the check
    // then catches it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        _exit(126);
    }
    if (logPath != nullptr) {
        // Close-on-exec removes this extra descriptor, while the dup2 copies survive the exec. If
        // the open fails, the child keeps the parent's output.
        const int fd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
    }
    execv(argv[0], argv);
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
}

}  // namespace

std::string ExecutableDir() {
    char path[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0) {
        return ".";
    }
    path[len] = '\0';
    const std::string text(path);
    return text.substr(0, text.rfind('/'));
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
    Stop();
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0) {
        return "cannot run " + (argv.empty() ? std::string("nothing") : argv[0]);
    }
    // Built before the fork, since the child must not allocate.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole name is kept.
    name_ = argv[0].substr(argv[0].rfind('/') + 1);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        ExecChild(args.data(), logPath.empty() ? nullptr : logPath.c_str(), parent);
    }
    if (pid_ < 0) {
        return "fork failed, errno " + std::to_string(errno);
    }
    // Success means only that the fork worked; a failed exec shows later as an early exit.
    return std::string();
}

std::string ChildProcess::WaitForPath(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Checked before Running, so a child that created the path and then exited still counts as
        // success.
        if (PathExists(path)) {
            return std::string();
        }
        if (!Running()) {
            return name_ + " exited before " + path + " appeared";
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    return name_ + " did not create " + path + " within " + std::to_string(limit.count()) + " ms";
}

// Reaps a child that has ended, after which Stop returns false whatever its exit status was.
bool ChildProcess::Running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::Stop() {
    if (pid_ <= 0) {
        return false;
    }
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + STOP_LIMIT;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(POLL_STEP);
    }
    if (reaped == 0) {
        kill(pid_, SIGKILL);
        reaped = waitpid(pid_, &status, 0);
    }
    // True only for a child that handles SIGTERM and exits with 0; one ended by a signal gives
    // false.
    const bool clean = reaped == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return clean;
}

}  // namespace vuna::bench::peers
