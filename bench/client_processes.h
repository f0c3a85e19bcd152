/*
 * The client processes of the multi-process cases (bench_processes.cpp): this program run again as
 * `vuna_bench --bench-client KIND THREADS`, each with its own client and connection to the suite's
 * server (AIENGINE_RUNTIME_DIR), or its own network in process, serving its end of a socket pair
 * on descriptor 3. The parent asks for slices of calls and for the 99th percentile at the end.
 */
#ifndef VUNA_BENCH_CLIENT_PROCESSES_H
#define VUNA_BENCH_CLIENT_PROCESSES_H

namespace vuna::bench {

constexpr char CLIENT_FLAG[] = "--bench-client";

// The main of a client process (argv[1] is CLIENT_FLAG); its exit status.
int RunBenchClient(int argc, char** argv);
// A smoke pass: an iteration of a multi-process case is a slice of 10 ms instead of 1 s.
void SetSmokeSlices(bool smoke);

}  // namespace vuna::bench

#endif
