/*
 * Console output of Google Benchmark, and at the end the one peer table: every peer and ours at
 * each work and size with the median of its rounds and their cv, the ratio to ours taken round by
 * round (the median of the per-round ratios, their interquartile range and their min-max), the
 * goals judged on those per-round ratios, the watch rows beside the floor that bounds them, and
 * what each system call of a command costs alone.
 */
#ifndef VUNA_BENCH_PEERS_PEER_TABLE_REPORTER_H
#define VUNA_BENCH_PEERS_PEER_TABLE_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vuna::bench::peers {

// The spread of a set of values; `count` 0 when there were none.
struct Spread {
    size_t count = 0;
    double median = 0;
    double q1 = 0;
    double q3 = 0;
    double min = 0;
    double max = 0;
    double cv = 0;  // sample standard deviation / mean; 0 for fewer than two values
};

// Quartiles by linear interpolation between the sorted values.
Spread SpreadOf(std::vector<double> values);

class PeerTableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override;
    void Finalize() override;

    size_t ErrorCount() const { return errors_.size(); }

private:
    // Nanoseconds per round trip by round, of "<peer>/<work>/<bytes>".
    using Rounds = std::map<int, double>;

    const Rounds* Find(const std::string& peer, const std::string& work, uint64_t bytes) const;
    // The per-round `numerator` / `denominator` over the rounds both have.
    static Spread RatioSpread(const Rounds* numerator, const Rounds* denominator);
    void PrintRows(std::ostream& out) const;
    void PrintGoals(std::ostream& out) const;
    void PrintSyscalls(std::ostream& out) const;

    std::map<std::string, Rounds> rounds_;
    std::map<std::string, double> syscallMedians_;
    std::map<std::string, std::string> errors_;
};

}  // namespace vuna::bench::peers

#endif
