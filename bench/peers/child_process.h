/*
 * A program run as a child of the benchmark: started with fork/exec, told to die with its parent
 * (SIGTERM when the benchmark goes), and stopped by Stop() or the destructor with SIGTERM, then
 * SIGKILL after STOP_LIMIT. Every wait is bounded.
 */
#ifndef VUNA_BENCH_PEERS_CHILD_PROCESS_H
#define VUNA_BENCH_PEERS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vuna::bench::peers {

class ChildProcess {
public:
    static constexpr std::chrono::seconds STOP_LIMIT{10};

    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs argv[0] (a path) with the arguments; standard output and error go to `logPath` when it
    // is not empty. Empty on success, otherwise why not.
    std::string Start(const std::vector<std::string>& argv, const std::string& logPath = std::string());
    // Waits until `path` exists. Empty when it does; otherwise why not (the child exited, or
    // `limit` passed).
    std::string WaitForPath(const std::string& path, std::chrono::milliseconds limit);
    // True while the child has not exited.
    bool Running();
    // SIGTERM, then SIGKILL after STOP_LIMIT; reaps the child. True when it exited with status 0.
    bool Stop();
    // Forgets the child without stopping it: it still gets SIGTERM when this process ends.
    void Detach() { pid_ = -1; }

    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The directory of the running executable, where the peer programs are built.
std::string ExecutableDir();
bool PathExists(const std::string& path);

}  // namespace vuna::bench::peers

#endif
