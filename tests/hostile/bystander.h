// A bystander for attack tests: a child process (as nobody when the test runs as root, so of
// another uid than the attacker) that holds an echo service on a connection of its own and calls
// PROCESS one call after another before, during and after an attack, and reports what it saw.
// Forked while the test process has no other thread, so the child may allocate freely.
#ifndef VUNA_TEST_BYSTANDER_H
#define VUNA_TEST_BYSTANDER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hostile_peers.h"
#include "run_as.h"
#include "unique_fd.h"

namespace vuna::test {

class Bystander {
public:
    static constexpr int PHASES = 3;  // before, during, after the attack
    struct Report {
        uint64_t served[PHASES] = {};
        uint64_t failed = 0;
        double p99Us[PHASES] = {};
        bool complete = false;
    };

    // Starts the bystander on the server at `socketPath`; `asUid` >= 0 runs it as that uid.
    Bystander(const std::string& socketPath, int asUid) {
        FdPair control = Pipe();  // first: read end, second: write end
        FdPair results = Pipe();
        if (!control.first.Valid() || !results.first.Valid()) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            control.second.Reset();
            results.first.Reset();
            _exit(Run(socketPath, asUid, control.first.Get(), results.second.Get()) ? 0 : 1);
        }
        control_ = std::move(control.second);
        results_ = std::move(results.first);
    }
    ~Bystander() { Finish(); }
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    // Waits until the bystander has been served at least once in the current phase (up to 10 s).
    bool AwaitServed() {
        char byte = 0;
        pollfd pfd{results_.Get(), POLLIN, 0};
        return poll(&pfd, 1, 10000) == 1 && read(results_.Get(), &byte, 1) == 1;
    }
    // The next phase: the attack begins, then ends.
    void NextPhase() {
        const char byte = 1;
        static_cast<void>(write(control_.Get(), &byte, 1));
        static_cast<void>(AwaitServed());
    }
    // Ends the bystander and reads its report.
    Report Finish() {
        Report report;
        if (pid_ <= 0) {
            return report;
        }
        control_.Reset();
        const bool read = ReadReport(results_.Get(), report);
        results_.Reset();
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        report.complete = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return report;
    }

private:
    // Skips the one-byte notes up to the report's mark, then reads the report.
    static bool ReadReport(int fd, Report& report) {
        char byte = 0;
        do {
            if (read(fd, &byte, 1) != 1) {
                return false;
            }
        } while (byte != 'R');
        char* bytes = reinterpret_cast<char*>(&report);
        for (size_t done = 0; done < sizeof(report);) {
            const ssize_t n = read(fd, bytes + done, sizeof(report) - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    static bool Run(const std::string& socketPath, int asUid, int control, int results) {
        if (asUid >= 0 && !DropToUid(static_cast<uid_t>(asUid))) {
            return false;
        }
        Report report;
        std::vector<double> latencies[PHASES];
        RawClient client;
        uint64_t id = 0;
        if (!client.Connect(socketPath) || !ReadReplyId(SendInit(client), id)) {
            return false;
        }
        UniqueFd tensor = MakeMemfd(64, 1, true);
        int phase = 0;
        bool noted = false;
        for (;;) {
            pollfd pfd{control, POLLIN, 0};
            if (poll(&pfd, 1, 0) == 1) {
                char byte = 0;
                if (read(control, &byte, 1) != 1 || phase + 1 >= PHASES) {
                    break;  // closed: the test is done
                }
                ++phase;
                noted = false;
            }
            const auto start = std::chrono::steady_clock::now();
            RawReply reply = SendProcess(client, id, {tensor.Get()}, {64});
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            if (reply.wire == wire::WireStatus::OK && reply.status == 0) {
                ++report.served[phase];
                latencies[phase].push_back(us);
                if (!noted) {
                    const char byte = 1;
                    static_cast<void>(write(results, &byte, 1));
                    noted = true;
                }
            } else {
                ++report.failed;
            }
        }
        for (int p = 0; p < PHASES; ++p) {
            std::vector<double>& l = latencies[p];
            if (!l.empty()) {
                std::sort(l.begin(), l.end());
                report.p99Us[p] =
                    l[std::min(l.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(l.size())))];
            }
        }
        const char mark = 'R';
        return write(results, &mark, 1) == 1 && write(results, &report, sizeof(report)) == sizeof(report);
    }

    pid_t pid_ = -1;
    UniqueFd control_;  // write end: a byte for each next phase, closed at the end
    UniqueFd results_;  // read end: a byte once served in each phase, then the report
};

}  // namespace vuna::test

#endif
