/*
 * Collects benchmark runs into per-round times and prints comparison tables after the normal
 * console output. ReportRuns sorts runs into errors_, syscallMedians_ or rounds_, the last keyed
 * by case name with the round number split off, and Finalize prints from these maps. Ratios are
 * taken between two cases within the same round and only then summarised by SpreadOf, so a
 * slowdown that hits both sides of a round largely cancels. Find returns null for a case without
 * rounds, and its users treat null as an empty set.
 */
#include "peer_table_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numeric>

#include "bench_command_syscalls.h"
#include "bench_peer_cases.h"
#include "peer_work.h"

namespace vuna::bench::peers {
namespace {

struct PeerRow {
    const char* peer;
    const char* label;
};

// Rows are printed in this order. `peer` must equal the first part of the benchmark name, because
// Find builds its key from it.
constexpr PeerRow PEER_ROWS[] = {
    {PEER_OURS, "ours: Process via aiengine_server"},
    {PEER_FLOOR, "floor: the command's file work alone"},
    {PEER_ICEORYX_WAIT_SET, "iceoryx 2.0, wait set (blocking)"},
    {PEER_ICEORYX_POLL, "iceoryx 2.0, busy poll"},
    {PEER_GRPC, "gRPC 1.51 unary, Unix socket"},
};

std::string SizeText(uint64_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

// The unit changes at 1 ms: 999000 gives "999.00 us" and 1500000 gives "1.50 ms". A negative
// value, which the gap line in PrintGoals can pass, is printed in us whatever its size.
std::string TimeText(double ns) {
    char text[32];
    if (ns >= 1e6) {
        std::snprintf(text, sizeof(text), "%.2f ms", ns / 1e6);
    } else {
        std::snprintf(text, sizeof(text), "%.2f us", ns / 1e3);
    }
    return text;
}

std::string Fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

// The adjusted time is per iteration in the run's own unit, and dividing by the multiplier gives
// seconds. For a run in microseconds, 2.5 / 1e6 * 1e9 = 2500 ns.
double Nanoseconds(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
}

// Interpolates linearly between neighbours. The input must be sorted and not empty, since size() -
// 1 would wrap on zero. For {1, 2, 4, 8} and q = 0.25 the position is 0.75, giving 1 + (2 - 1) *
// 0.75 = 1.75.
double Quantile(const std::vector<double>& sorted, double q) {
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<size_t>(position);
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (position - static_cast<double>(below));
}

// "1.23 [1.10-1.30] 1.02-1.41": the median, the interquartile range and the min-max.
std::string SpreadText(const Spread& spread, int digits) {
    if (spread.count == 0) {
        return "-";
    }
    return Fixed(spread.median, digits) + " [" + Fixed(spread.q1, digits) + "-" + Fixed(spread.q3, digits) +
           "] " + Fixed(spread.min, digits) + "-" + Fixed(spread.max, digits);
}

}  // namespace

// Takes its own copy because it sorts. Empty input returns count 0, which callers test before they
// print a median, and cv is computed only from two values up.
Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    spread.count = values.size();
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    spread.median = Quantile(values, 0.5);
    spread.q1 = Quantile(values, 0.25);
    spread.q3 = Quantile(values, 0.75);
    spread.min = values.front();
    spread.max = values.back();
    if (values.size() > 1) {
        const double mean =
            std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
        double squares = 0;
        for (double v : values) {
            squares += (v - mean) * (v - mean);
        }
        // Sample deviation, dividing by n - 1: for {1, 3} the mean is 2, the squares sum to 2, the
        // deviation is about 1.41 and cv about 0.71.
        const double deviation = std::sqrt(squares / static_cast<double>(values.size() - 1));
        spread.cv = mean > 0 ? deviation / mean : 0;
    }
    return spread;
}

void PeerTableReporter::ReportRuns(const std::vector<Run>& reports) {
    ConsoleReporter::ReportRuns(reports);
    const std::string roundMark = std::string("/") + ROUND_PREFIX;
    const std::string syscalls = SYSCALL_PREFIX;
    for (const Run& run : reports) {
        const std::string& args = run.run_name.args;
        // Only the function name and arguments form the key; the library keeps options such as
        // repetitions and time type in other fields of run_name.
        const std::string key = run.run_name.function_name + (args.empty() ? "" : "/" + args);
        if (run.error_occurred) {
            errors_[key] = run.error_message;
            continue;
        }
        if (key.compare(0, syscalls.size(), syscalls) == 0) {
            // With repetitions the library's median aggregate is used. Without them no aggregate
            // is made, so the single iteration run supplies the value.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) {
                syscallMedians_[key] = Nanoseconds(run);
            }
            continue;
        }
        const size_t mark = key.rfind(roundMark);
        if (run.run_type != Run::RT_Iteration || mark == std::string::npos) {
            continue;
        }
        const int round = std::atoi(key.c_str() + mark + roundMark.size());
        // A key of peer/work/4096/ and ROUND_PREFIX followed by 3 is stored as round 3 of
        // peer/work/4096, the form Find looks up. A later run with the same key and round
        // overwrites the earlier one.
        rounds_[key.substr(0, mark)][round] = Nanoseconds(run);
    }
}

const PeerTableReporter::Rounds* PeerTableReporter::Find(const std::string& peer, const std::string& work,
                                                         uint64_t bytes) const {
    auto it = rounds_.find(peer + "/" + work + "/" + std::to_string(bytes));
    return it == rounds_.end() ? nullptr : &it->second;
}

// Pairs rounds by number and drops those missing on either side or with a denominator of zero.
// With {1: 30, 2: 50} over {1: 20, 3: 25} only round 1 counts, giving the single ratio 1.5. A null
// argument gives count 0.
Spread PeerTableReporter::RatioSpread(const Rounds* numerator, const Rounds* denominator) {
    std::vector<double> ratios;
    if (numerator != nullptr && denominator != nullptr) {
        for (const auto& [round, ns] : *numerator) {
            auto other = denominator->find(round);
            if (other != denominator->end() && other->second > 0) {
                ratios.push_back(ns / other->second);
            }
        }
    }
    return SpreadOf(ratios);
}

void PeerTableReporter::PrintRows(std::ostream& out) const {
    char line[256];
    std::snprintf(line, sizeof(line), "%-10s %-7s %-36s %11s %5s  %s\n", "work", "size", "peer", "median",
                  "cv", "ratio to ours: median [IQR] min-max");
    out << line;
    for (const char* work : {WORK_ECHO, WORK_SCALE_ADD}) {
        for (uint64_t bytes : {SMALL_PAYLOAD, LARGE_PAYLOAD}) {
            const Rounds* ours = Find(PEER_OURS, work, bytes);
            for (const PeerRow& row : PEER_ROWS) {
                const Rounds* rounds = Find(row.peer, work, bytes);
                if (rounds == nullptr && row.peer == std::string(PEER_FLOOR)) {
                    continue;  // the floor runs at echo 4 KiB only
                }
                // A case with no rounds leaves this empty and prints "not run", so a missing peer
                // stays visible in the table.
                std::vector<double> times;
                if (rounds != nullptr) {
                    for (const auto& entry : *rounds) {
                        times.push_back(entry.second);
                    }
                }
                const Spread time = SpreadOf(times);
                std::snprintf(line, sizeof(line), "%-10s %-7s %-36s %11s %5s  %s\n", work,
                              SizeText(bytes).c_str(), row.label,
                              time.count > 0 ? TimeText(time.median).c_str() : "not run",
                              time.count > 0 ? Fixed(time.cv, 2).c_str() : "-",
                              SpreadText(RatioSpread(rounds, ours), 2).c_str());
                out << line;
            }
        }
    }
}

void PeerTableReporter::PrintGoals(std::ostream& out) const {
    const Rounds* ours4k = Find(PEER_OURS, WORK_ECHO, SMALL_PAYLOAD);
    const Rounds* ours64m = Find(PEER_OURS, WORK_ECHO, LARGE_PAYLOAD);
    const Rounds* floor4k = Find(PEER_FLOOR, WORK_ECHO, SMALL_PAYLOAD);
    const Rounds* grpc4k = Find(PEER_GRPC, WORK_ECHO, SMALL_PAYLOAD);
    const Rounds* grpc64m = Find(PEER_GRPC, WORK_ECHO, LARGE_PAYLOAD);
    const Rounds* ice4k = Find(PEER_ICEORYX_WAIT_SET, WORK_ECHO, SMALL_PAYLOAD);
    const Rounds* ice64m = Find(PEER_ICEORYX_WAIT_SET, WORK_ECHO, LARGE_PAYLOAD);
    const Rounds* oursScale64m = Find(PEER_OURS, WORK_SCALE_ADD, LARGE_PAYLOAD);
    const Rounds* iceScale64m = Find(PEER_ICEORYX_WAIT_SET, WORK_SCALE_ADD, LARGE_PAYLOAD);
    char line[256];
    // The verdict is on the median of the per-round ratios; how many rounds met it shows its spread.
    auto row = [&](const char* what, const Spread& spread, const char* verdict, size_t met) {
        if (spread.count == 0) {
            return;
        }
        // Of the verdicts passed in, only "watch" starts with 'w'. It marks rows without a goal,
        // which omit the round count.
        const std::string rounds = verdict[0] == 'w' ? std::string()
                                                     : "  (" + std::to_string(met) + " of " +
                                                           std::to_string(spread.count) + " rounds)";
        std::snprintf(line, sizeof(line), "  %-50s %-28s %-6s%s\n", what, SpreadText(spread, 2).c_str(),
                      verdict, rounds.c_str());
        out << line;
    };
    // Repeats the pairing rule of RatioSpread, so that `met` is counted among the same rounds as
    // spread.count. The verdict follows the median alone: ratios 1.0, 1.1 and 1.4 against a goal
    // of 1.2 give "met" with 2 of 3 rounds.
    auto atMost = [&](const char* what, const Rounds* numerator, const Rounds* denominator, double goal) {
        const Spread spread = RatioSpread(numerator, denominator);
        std::vector<double> ratios;
        size_t met = 0;
        if (numerator != nullptr && denominator != nullptr) {
            for (const auto& [round, ns] : *numerator) {
                auto other = denominator->find(round);
                met +=
                    (other != denominator->end() && other->second > 0 && ns / other->second <= goal) ? 1 : 0;
            }
        }
        // With no shared round the median means nothing, but row() returns on count 0 before it
        // prints the verdict.
        row(what, spread, spread.median <= goal ? "met" : "MISSED", met);
    };
    std::snprintf(line, sizeof(line), "  %-50s %-28s %s\n", "goal (each ratio taken per round)",
                  "median [IQR] min-max", "verdict on the median");
    out << "\nGoals:\n" << line;
    atMost("scale_add 64 MiB: ours / iceoryx wait set <= 1.2", oursScale64m, iceScale64m, 1.2);
    atMost("echo 4 KiB: ours / iceoryx wait set <= 1.5", ours4k, ice4k, 1.5);
    atMost("echo: ours 64 MiB / ours 4 KiB <= 1.1", ours64m, ours4k, 1.1);
    row("  (iceoryx wait set 64 MiB / 4 KiB)", RatioSpread(ice64m, ice4k), "watch", 0);
    {
        // Here the ratio is gRPC over ours and the goal is a minimum, so atMost does not fit.
        // Unlike row(), this block prints its line even when no round is shared, with "-" as the
        // verdict.
        const Spread faster = RatioSpread(grpc64m, ours64m);
        size_t met = 0;
        if (grpc64m != nullptr && ours64m != nullptr) {
            for (const auto& [round, ns] : *grpc64m) {
                auto other = ours64m->find(round);
                met += (other != ours64m->end() && other->second > 0 && ns / other->second >= 500) ? 1 : 0;
            }
        }
        std::snprintf(line, sizeof(line), "  %-50s %-28s %-6s  (%zu of %zu rounds)\n",
                      "echo 64 MiB: gRPC / ours >= 500", SpreadText(faster, 0).c_str(),
                      faster.count == 0 ? "-" : (faster.median >= 500 ? "met" : "MISSED"), met, faster.count);
        out << line;
    }
    out << "\nWatch rows (no goal; each beside the floor that bounds it):\n";
    row("echo 4 KiB: ours / gRPC", RatioSpread(ours4k, grpc4k), "watch", 0);
    atMost("echo 4 KiB: ours / its file floor <= 1.1", ours4k, floor4k, 1.1);
    if (ours4k != nullptr && ice4k != nullptr) {
        std::vector<double> gaps;
        for (const auto& [round, ns] : *ours4k) {
            auto other = ice4k->find(round);
            if (other != ice4k->end()) {
                gaps.push_back(ns - other->second);
            }
        }
        out << "  gap to iceoryx wait set at 4 KiB: " << TimeText(SpreadOf(gaps).median)
            << " per round trip (median of the rounds)\n";
    }
}

void PeerTableReporter::PrintSyscalls(std::ostream& out) const {
    bool header = false;
    for (const auto& [name, ns] : syscallMedians_) {
        if (!header) {
            out << "\nSystem calls of a command, each alone on one thread (median):\n";
            header = true;
        }
        char line[128];
        // The prefix can be skipped by its length because ReportRuns stores only names that begin
        // with it.
        std::snprintf(line, sizeof(line), "  %-34s %12s\n", name.c_str() + std::strlen(SYSCALL_PREFIX),
                      TimeText(ns).c_str());
        out << line;
    }
}

void PeerTableReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    size_t rounds = 0;
    for (const auto& entry : rounds_) {
        // Takes the largest count over all cases, since a peer that failed may have fewer rounds
        // than the others.
        rounds = std::max(rounds, entry.second.size());
    }
    out << "\nPeer round trips, " << rounds
        << " rounds run interleaved (each round: ours, then each peer, at every work and size);\n"
           "median and cv of the rounds; ratio = the row / ours of the same round\n";
    PrintRows(out);
    PrintGoals(out);
    PrintSyscalls(out);
    // Failed system call cases are listed here too, because ReportRuns checks for an error before
    // it looks at the prefix.
    for (const auto& [name, message] : errors_) {
        out << "ERROR " << name << ": " << message << "\n";
    }
}

}  // namespace vuna::bench::peers
