// The demo's report: one timed row per command and one row per output check.
#ifndef VUNA_DEMO_REPORT_H
#define VUNA_DEMO_REPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace demo {

class DemoReport {
public:
    // Runs `run` and records its result and wall time. The row succeeds when the result is
    // `expected`: 0, or the code of a refusal the demo shows on purpose. Returns the result.
    int Time(const std::string& engine, const std::string& command, const std::function<int()>& run,
             int expected = 0);
    // Runs `run` up to `repeat` times and records one row with the mean, fastest and slowest call; the
    // row fails at the first non-zero result.
    int TimeRepeated(const std::string& engine, const std::string& command, int repeat,
                     const std::function<int()>& run);
    // Records one check of what the server produced; `detail` explains a failure.
    bool Check(const std::string& engine, const std::string& what, bool ok, const std::string& detail = {});

    bool Succeeded() const { return failures_ == 0; }
    // The table, a line that explains its result column, and the totals.
    void Print(std::ostream& out) const;

private:
    // A timed command, or (isCheck) a check, in the order they happened.
    struct Row {
        bool isCheck;
        std::string engine;
        std::string what;
        int result;
        bool ok;
        double micros;
        std::string note;
    };
    void Add(Row row);

    std::vector<Row> rows_;
    int checks_ = 0;
    int failures_ = 0;
};

}  // namespace demo

#endif
