// vuna_bench_peers [Google Benchmark flags]: runs our Process beside iceoryx and gRPC and prints
// the peer table. Unless the flags say otherwise every case runs 5 repetitions and only their
// aggregates are shown. --benchmark_format=json replaces the table with Google Benchmark's JSON
// (medians included); --benchmark_out=FILE writes that JSON beside the table. Exits non-zero when any case reported an error, a peer that could not be
// started included.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ai_infra_log.h"
#include "bench_peer_cases.h"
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

}  // namespace

int main(int argc, char** argv) {
    const bool json = HasFlag(argc, argv, "--benchmark_format=json");
    std::vector<char*> args = WithDefaults(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    AI_Log_SetSink(DropLine, nullptr);
    vuna::bench::peers::BenchPeerCases::Register();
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
