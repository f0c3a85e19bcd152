// Starts a program in a child process with nothing allocated between fork and exec: a threaded
// parent may hold an allocator lock at the moment it forks, and a child that allocates would wait
// on it forever. Everything the child needs (its argument and environment arrays) is built before
// the fork in an ExecImage; the child then makes only async-signal-safe calls.
#ifndef VUNA_TEST_SPAWN_H
#define VUNA_TEST_SPAWN_H

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace vuna::test {

// The arguments (args[0] the program's path) and the environment of a child, as execve takes
// them: this process's environment with `changes` applied ("KEY=VALUE" sets, a bare "KEY" unsets).
class ExecImage {
public:
    ExecImage(std::vector<std::string> args, const std::vector<std::string>& changes)
        : args_(std::move(args)) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            env_.emplace_back(*entry);
        }
        for (const std::string& change : changes) {
            const std::string key = change.substr(0, change.find('='));
            Unset(key);
            if (change.size() > key.size()) {
                env_.push_back(change);
            }
        }
        for (std::string& arg : args_) {
            argv_.push_back(arg.data());
        }
        argv_.push_back(nullptr);
        for (std::string& entry : env_) {
            envp_.push_back(entry.data());
        }
        envp_.push_back(nullptr);
    }
    ExecImage(const ExecImage&) = delete;
    ExecImage& operator=(const ExecImage&) = delete;

    bool Empty() const { return args_.empty() || args_[0].empty(); }
    // Replaces the child by the program; returns only when execve failed.
    void Exec() const { execve(argv_[0], argv_.data(), envp_.data()); }

private:
    void Unset(const std::string& key) {
        std::vector<std::string> kept;
        for (std::string& entry : env_) {
            if (entry.compare(0, key.size() + 1, key + "=") != 0) {
                kept.push_back(std::move(entry));
            }
        }
        env_.swap(kept);
    }

    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Forks and execs `image`. In the child `prepare` (when given) runs first, last before exec; it
// must make async-signal-safe calls only (dup2, setuid, prctl, setrlimit, mount: no allocation,
// no lock, no log). A false from it exits the child with `prepareFailed`; a failed exec with 127.
// The child's pid, or -1.
inline pid_t Spawn(const ExecImage& image, const std::function<bool()>& prepare = nullptr,
                   int prepareFailed = 126) {
    if (image.Empty()) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (prepare && !prepare()) {
            _exit(prepareFailed);
        }
        image.Exec();
        _exit(127);
    }
    return pid;
}

}  // namespace vuna::test

#endif
