/*
 * Console output of Google Benchmark, and at the end the one peer table: every peer and ours at
 * each work and size, the median of the repetitions (the single run when there is one), the
 * ratio to ours at the same work and size, the goals of the side-by-side comparison, and what
 * each system call of a command costs alone.
 */
#ifndef VUNA_BENCH_PEERS_PEER_TABLE_REPORTER_H
#define VUNA_BENCH_PEERS_PEER_TABLE_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>

namespace vuna::bench::peers {

class PeerTableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override;
    void Finalize() override;

    size_t ErrorCount() const { return errors_.size(); }

private:
    struct Median {
        double ns = 0;
        int64_t repetitions = 1;
    };

    // The median of "<peer>/<work>/<bytes>", or null when it was not measured.
    const Median* Find(const std::string& peer, const std::string& work, uint64_t bytes) const;
    void PrintRows(std::ostream& out) const;
    void PrintGoals(std::ostream& out) const;
    void PrintSyscalls(std::ostream& out) const;

    std::map<std::string, Median> medians_;
    std::map<std::string, std::string> errors_;
};

}  // namespace vuna::bench::peers

#endif
