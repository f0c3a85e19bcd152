// Registers a threaded benchmark at 1, 2, 4, ... client threads, up to half the cores.
#ifndef VUNA_BENCH_THREAD_COUNTS_H
#define VUNA_BENCH_THREAD_COUNTS_H

#include <benchmark/benchmark.h>

#include "goal_table.h"

namespace vuna::bench {

inline void ApplyThreadCounts(benchmark::internal::Benchmark* b) {
    for (int n : GoalTable::ThreadCounts(GoalTable::ThreadCap())) {
        b->Threads(n);
    }
}

}  // namespace vuna::bench

#endif
