/*
 * Collects the median of every benchmark (or its single run in smoke mode) and, at the end, prints
 * the one table of cases beside their floors and the growth of every series. Nothing is printed
 * while the suite runs except one progress line per benchmark on the error stream.
 */
#ifndef VUNA_BENCH_TABLE_REPORTER_H
#define VUNA_BENCH_TABLE_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "goal_table.h"

namespace vuna::bench {

class TableReporter : public benchmark::BenchmarkReporter {
public:
    TableReporter(std::vector<Goal> goals, std::vector<Series> series, bool smoke);

    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& reports) override;
    void Finalize() override;

    // Benchmarks that reported an error; the suite fails when there is any.
    size_t ErrorCount() const { return errors_.size(); }

private:
    struct Measure {
        double latencyNs = 0;       // one call as one thread sees it
        double callsPerSecond = 0;  // all threads together
        int threads = 1;
        std::map<std::string, double> counters;  // the run's user counters
    };

    void Record(const Run& run);
    const Measure* Find(const std::string& name) const;
    const Measure* FindFloor(const Goal& goal) const;
    void PrintGoals(std::ostream& out) const;
    void PrintGoalRow(std::ostream& out, const Goal& goal) const;
    std::string Verdict(const Goal& goal, bool met) const;
    void PrintGrowth(std::ostream& out) const;
    void PrintSeries(std::ostream& out, const Series& series) const;

    std::vector<Goal> goals_;
    std::vector<Series> series_;
    bool smoke_;
    int cores_ = 0;
    size_t done_ = 0;
    std::map<std::string, Measure> measures_;
    std::map<std::string, std::string> errors_;
};

}  // namespace vuna::bench

#endif
