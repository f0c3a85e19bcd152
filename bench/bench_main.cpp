// vuna_bench [--smoke] [Google Benchmark flags]: runs the suite and prints the table of cases
// beside their floors. --smoke marks the table as a smoke pass and shortens the slices of the
// multi-process cases (pass the tiny minimum time yourself). Exits non-zero when any benchmark
// reported an error. (vuna_bench --bench-client ...: one client process of those cases.)
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "ai_infra_log.h"
#include "client_processes.h"
#include "goal_table.h"
#include "server_process.h"
#include "table_reporter.h"

namespace {

// The library's log lines are formatted as always but delivered nowhere, so the figures do not
// depend on the machine's syslog.
void DropLine(int /*level*/, const char* /*tag*/, const char* /*line*/, void* /*context*/) {}

// Removes --smoke from the arguments; true when it was there.
bool TakeSmokeFlag(int& argc, char** argv) {
    bool smoke = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return smoke;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], vuna::bench::CLIENT_FLAG) == 0) {
        AI_Log_SetSink(DropLine, nullptr);
        return vuna::bench::RunBenchClient(argc, argv);
    }
    const bool smoke = TakeSmokeFlag(argc, argv);
    vuna::bench::SetSmokeSlices(smoke);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    AI_Log_SetSink(DropLine, nullptr);
    // Started here, on the main thread: the server is bound to the life of the thread that forks
    // it, and benchmark threads come and go. A failure is reported by every Process case.
    static_cast<void>(vuna::bench::ServerProcess::Ensure());
    const int threadCap = vuna::bench::GoalTable::ThreadCap();
    vuna::bench::TableReporter reporter(vuna::bench::GoalTable::Goals(threadCap),
                                        vuna::bench::GoalTable::GrowthSeries(threadCap), smoke);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    vuna::bench::ServerProcess::Stop();
    benchmark::Shutdown();
    return reporter.ErrorCount() == 0 ? 0 : 1;
}
