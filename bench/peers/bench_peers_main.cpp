// vuna_bench_peers [Google Benchmark flags]: runs our Process beside iceoryx and gRPC and prints
// the peer table. Unless the flags say otherwise every case runs 5 repetitions and only their
// aggregates are shown. --benchmark_format=json replaces the table with Google Benchmark's JSON
// (medians included); --benchmark_out=FILE writes that JSON beside the table. Exits non-zero when
// any case reported an error, a peer that could not be started included.
//
// The suite runs in a child process while this one waits as its subreaper: iox-roudi can only be
// stopped after the process registered with it has ended (it sends that process SIGTERM on its
// way down), so it stops when the suite's process ends and is reaped here, with every other
// descendant that is left.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ai_infra_log.h"
#include "bench_command_syscalls.h"
#include "bench_peer_cases.h"
#include "eintr.h"
#include "peer_links.h"
#include "peer_table_reporter.h"

namespace {

// The library's log lines are formatted as always but delivered nowhere, so the figures do not
// depend on the machine's syslog.
void DropLine(int /*level*/, const char* /*tag*/, const char* /*line*/, void* /*context*/) {}

// Google Benchmark's JSON, counting the cases that reported an error.
class CountingJsonReporter : public benchmark::JSONReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) {
            errors_ += run.error_occurred ? 1 : 0;
        }
        JSONReporter::ReportRuns(reports);
    }
    size_t ErrorCount() const { return errors_; }

private:
    size_t errors_ = 0;
};

bool HasFlag(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

// The arguments with the defaults of this suite added where the caller gave none.
std::vector<char*> WithDefaults(int argc, char** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions);
    }
    if (!HasFlag(argc, argv, "--benchmark_display_aggregates_only") &&
        !HasFlag(argc, argv, "--benchmark_report_aggregates_only")) {
        args.push_back(aggregates);
    }
    args.push_back(nullptr);
    return args;
}

int RunSuite(int argc, char** argv) {
    const bool json = HasFlag(argc, argv, "--benchmark_format=json");
    std::vector<char*> args = WithDefaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    AI_Log_SetSink(DropLine, nullptr);
    vuna::bench::peers::BenchPeerCases::Register();
    vuna::bench::peers::BenchCommandSyscalls::Register();
    size_t errors = 0;
    if (json) {
        CountingJsonReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        errors = reporter.ErrorCount();
    } else {
        vuna::bench::peers::PeerTableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        errors = reporter.ErrorCount();
    }
    vuna::bench::peers::PeerLinks::StopAll();
    benchmark::Shutdown();
    return errors == 0 ? 0 : 1;
}

pid_t g_suite = -1;

void ForwardStop(int signal) {
    if (g_suite > 0) {
        kill(g_suite, signal);
    }
}

// Reaps the descendants the suite left behind; after `limit` the remaining ones are killed.
void ReapOrphans(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0 && errno == ECHILD) {
            return;
        }
        if (pid > 0) {
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
            for (pid_t child = 0; children >> child;) {
                kill(child, SIGKILL);
            }
            while (waitpid(-1, nullptr, 0) > 0) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return 1;
    }
    g_suite = fork();
    if (g_suite == 0) {
        std::exit(RunSuite(argc, argv));  // exit, not _exit: the iceoryx runtime unregisters itself
    }
    if (g_suite < 0) {
        return 1;
    }
    signal(SIGINT, SIG_IGN);  // the suite gets it from the terminal; this process still reaps
    signal(SIGTERM, ForwardStop);
    int status = 0;
    vuna::RetryOnEintr([&] { return waitpid(g_suite, &status, 0); });
    ReapOrphans(std::chrono::seconds(60));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
