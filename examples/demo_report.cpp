/*
 * Times commands, records checks on their output and prints both as one table with totals. Timed
 * runs and checks all end in Add, which appends a row and updates the running counts, so rows stay
 * in call order. Print derives the split between commands and checks from those counts and leaves
 * the report unchanged. Nothing here locks, so calls from several threads need outside
 * coordination.
 */
#include "demo_report.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>
#include <utility>

#include "demo_advice.h"
#include "engine_result.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int DemoReport::Time(const std::string& engine, const std::string& command, const std::function<int()>& run,
                     int expected) {
    Clock::time_point start = Clock::now();
    int result = run();
    // Taken before the note is built, so the string work is not part of the measured time.
    double micros = MicrosSince(start);
    std::string note = result != 0 ? vuna::EngineResultName(result) : "";
    if (expected != 0) {
        note += result == expected ? ", as expected"
                                   : std::string(", expected ") + vuna::EngineResultName(expected);
    }
    Add(Row{false, engine, command, result, result == expected, micros, note});
    return result;
}

int DemoReport::TimeRepeated(const std::string& engine, const std::string& command, int repeat,
                             const std::function<int()>& run) {
    double total = 0;
    double fastest = std::numeric_limits<double>::max();
    double slowest = 0;
    int result = 0;
    int done = 0;
    // The failing call ends the loop but still counts in the total, the extremes and the number of
    // calls: with a failure on the third of ten, the mean is over three.
    while (done < repeat && result == 0) {
        Clock::time_point start = Clock::now();
        result = run();
        double micros = MicrosSince(start);
        total += micros;
        fastest = std::min(fastest, micros);
        slowest = std::max(slowest, micros);
        ++done;
    }
    std::ostringstream note;
    note << std::fixed << std::setprecision(1) << done << " calls, min " << fastest << " max " << slowest;
    if (result != 0) {
        note << ", " << vuna::EngineResultName(result);
    }
    // The guard avoids dividing by zero when repeat is zero or negative and nothing ran.
    Add(Row{false, engine, command, result, result == 0, done > 0 ? total / done : 0, note.str()});
    return result;
}

bool DemoReport::Check(const std::string& engine, const std::string& what, bool ok,
                       const std::string& detail) {
    Add(Row{true, engine, what, 0, ok, 0, ok ? "" : detail});
    return ok;
}

void DemoReport::Add(Row row) {
    // failures_ covers commands and checks alike; Print separates them again.
    checks_ += row.isCheck ? 1 : 0;
    failures_ += row.ok ? 0 : 1;
    rows_.push_back(std::move(row));
}

void DemoReport::Print(std::ostream& out) const {
    out << std::left << std::setw(8) << "engine" << std::setw(44) << "command / check" << std::right
        << std::setw(7) << "result" << std::setw(12) << "time (us)"
        << "\n";
    int failedChecks = 0;
    for (const Row& r : rows_) {
        out << std::left << std::setw(8) << r.engine << std::setw(44) << r.what << std::right;
        if (r.isCheck) {
            // Blank space as wide as the result and time columns together (7 + 12), so the
            // verdicts line up.
            out << std::setw(19) << "";
            failedChecks += r.ok ? 0 : 1;
        } else {
            out << std::setw(7) << r.result << std::setw(12) << std::fixed << std::setprecision(1)
                << r.micros;
        }
        out << "  " << (r.ok ? "ok" : "FAILED") << (r.note.empty() ? "" : " (" + r.note + ")") << "\n";
    }
    out << "result: what the call returned: 0 success, 1 the client library failed, 2 to 13 the server "
           "refused,\n"
           "        negative the transport failed; names and texts in engine_result.h (EngineResultName)\n";
    for (const Row& r : rows_) {
        // Passing rows include refusals that were expected, so these get no advice. A failed
        // command without advice does not end the search; the first one with advice does.
        const char* advice = r.ok || r.isCheck ? nullptr : Advice(r.result);
        if (advice != nullptr) {
            out << "why " << r.engine << " " << r.what << " failed: " << advice << "\n";
            break;
        }
    }
    // With 5 rows, 2 of them checks, and 2 failures, 1 of them a check, this prints 3 commands (1
    // failed) and 2 checks (1 failed).
    out << "commands: " << rows_.size() - checks_ << " (" << failures_ - failedChecks
        << " failed), checks: " << checks_ << " (" << failedChecks << " failed)\n";
    out << "demo: " << (Succeeded() ? "OK" : "FAILED") << "\n";
}

}  // namespace demo
