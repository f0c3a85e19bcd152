/*
 * What the suite compares: every case beside its floor, with the goal the pair must meet, and the
 * series whose growth is reported. Names are benchmark names as Google Benchmark reports them.
 */
#ifndef VUNA_BENCH_GOAL_TABLE_H
#define VUNA_BENCH_GOAL_TABLE_H

#include <string>
#include <vector>

namespace vuna::bench {

// The client processes of the multi-process cases.
constexpr int CLIENT_PROCESSES = 4;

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
    // When not empty, the floor is the one of these with the most calls per second (floorName
    // is named when none was measured).
    std::vector<std::string> floorChoices = std::vector<std::string>();
    // When not empty, the row compares these counters (nanoseconds) of the case and the floor
    // instead of their times.
    std::string caseCounter = std::string();
    std::string floorCounter = std::string();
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
    // The cores of the suite's CPU affinity (at least 1): what an onnx engine without a "threads"
    // wish computes on when it is the only busy one, as its server inherits the suite's affinity.
    static int AffinityCores();
    // The threads per process the in-process multi-process cases try: 1, cores / CLIENT_PROCESSES
    // rounded up, and every core, each once (cores: the suite's CPU affinity).
    static std::vector<int> ThreadSplits();
};

}  // namespace vuna::bench

#endif
