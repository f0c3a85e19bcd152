// vuna_bench_peers [Google Benchmark flags]: runs our Process beside iceoryx and gRPC and prints
// the peer table. The peer cases run interleaved in rounds (bench_peer_cases.h), one repetition
// per case and round; --benchmark_repetitions=N sets the number of rounds (7 unless given), and
// the system call rows run N repetitions of which only the aggregates are shown.
// --benchmark_format=json replaces the table with Google Benchmark's JSON (one entry per case and
// round); --benchmark_out=FILE writes that JSON beside the table. Exits non-zero when any case
// reported an error, a peer that could not be started included.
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
#include <cstdio>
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

constexpr int DEFAULT_ROUNDS = 7;
constexpr const char* REPETITIONS_FLAG = "--benchmark_repetitions=";

// The number of rounds: the value of --benchmark_repetitions, DEFAULT_ROUNDS without one, 0 when
// it is not a number from 1 to 1000.
int Rounds(int argc, char** argv) {
    int rounds = DEFAULT_ROUNDS;
    const size_t prefix = std::strlen(REPETITIONS_FLAG);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], REPETITIONS_FLAG, prefix) == 0) {
            char* end = nullptr;
            const long value = std::strtol(argv[i] + prefix, &end, 10);
            rounds = (end != argv[i] + prefix && *end == '\0' && value >= 1 && value <= 1000)
                         ? static_cast<int>(value)
                         : 0;
        }
    }
    return rounds;
}

// The arguments without --benchmark_repetitions (the rounds replace it), with the aggregates
// alone shown unless the caller chose.
std::vector<char*> WithDefaults(int argc, char** argv) {
    static char aggregates[] = "--benchmark_display_aggregates_only=true";
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || std::strncmp(argv[i], REPETITIONS_FLAG, std::strlen(REPETITIONS_FLAG)) != 0) {
            args.push_back(argv[i]);
        }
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
    const int rounds = Rounds(argc, argv);
    if (rounds == 0) {
        std::fprintf(stderr, "vuna_bench_peers: --benchmark_repetitions takes a number from 1 to 1000\n");
        return 2;
    }
    std::vector<char*> args = WithDefaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    AI_Log_SetSink(DropLine, nullptr);
    vuna::bench::peers::BenchPeerCases::Register(rounds);
    vuna::bench::peers::BenchCommandSyscalls::Register(rounds);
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
