/*
 * What the suite compares: every case beside its floor, with the goal the pair must meet, and the
 * series whose growth is reported. Names are benchmark names as Google Benchmark reports them.
 */
#ifndef VUNA_BENCH_GOAL_TABLE_H
#define VUNA_BENCH_GOAL_TABLE_H

#include <string>
#include <vector>

namespace vuna::bench {

enum class GoalKind {
    RATIO_AT_MOST,     // case time / floor time <= value
    FASTER_AT_LEAST,   // floor time / case time >= value
    SCALING_AT_LEAST,  // case throughput / (threads x floor throughput) >= value
    DIAGNOSTIC,        // no goal: a ratio that explains another row
    SCALING_DIAGNOSTIC,
    // (floor at `threads` / floor at 1) / (case at `threads` / case at 1) <= value: the case
    // scales within `value` of what its floor's threads reach
    SCALING_WITHIN_FLOOR,
};

struct Goal {
    std::string label;      // what the row measures, for people
    std::string caseName;   // our code
    std::string floorName;  // the unavoidable work it is compared with
    GoalKind kind;
    double value;
    int threads;  // the scaling kinds: the N of "N x one thread"
    // SCALING_WITHIN_FLOOR only: the case and the floor at one thread
    std::string caseOneName = std::string();
    std::string floorOneName = std::string();
};

// One family measured at several sizes; `unit` names what the size counts.
struct Series {
    std::string label;
    std::string unit;
    std::vector<std::string> names;
    std::vector<double> sizes;
};

class GoalTable {
public:
    GoalTable() = delete;

    static std::vector<Goal> Goals(int threadCap);
    static std::vector<Series> GrowthSeries(int threadCap);
    // Client thread counts of the scaling case: 1, 2, 4, ... up to `threadCap`.
    static std::vector<int> ThreadCounts(int threadCap);
    // Half the online cores (at least 1): the server keeps the other half.
    static int ThreadCap();
};

}  // namespace vuna::bench

#endif
