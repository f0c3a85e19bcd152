/*
 * Collects Google Benchmark results while the suite runs and prints its tables once at the end.
 * ReportRuns() passes each run to Record(), which files one Measure per case name or an error
 * text, and Finalize() prints the goals, the growth of each series and the errors from what was
 * filed. Goals and series refer to cases by name only, so a case without a result is shown as not
 * measured or left out of its series, and the rest of the report still prints.
 */
#include "table_reporter.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

namespace vuna::bench {
namespace {

double NsPerUnit(benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return 1.0;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kSecond:
            return 1e9;
    }
    // Reached only for a value outside the enumerators. With no default label above, compilers can
    // warn when a new unit is not handled.
    return 1.0;
}

// `fmt` must take one double and then one string, so callers without a unit end it with %s and
// pass "". Text beyond 63 characters is cut.
std::string Format(const char* fmt, double value, const char* suffix) {
    char text[64];
    std::snprintf(text, sizeof(text), fmt, value, suffix);
    return text;
}

// The unit is chosen before rounding, so 999.96 ns prints as "1000.0 ns". A negative value, which
// the intercept of a fit can be, stays in ns whatever its size.
std::string FormatTime(double ns) {
    if (ns < 1e3) {
        return Format("%.1f %s", ns, "ns");
    }
    if (ns < 1e6) {
        return Format("%.2f %s", ns / 1e3, "us");
    }
    if (ns < 1e9) {
        return Format("%.2f %s", ns / 1e6, "ms");
    }
    return Format("%.2f %s", ns / 1e9, "s");
}

std::string FormatRate(double perSecond) {
    if (perSecond >= 1e6) {
        return Format("%.2f %s", perSecond / 1e6, "M/s");
    }
    if (perSecond < 1e3) {
        return Format("%.1f %s", perSecond, "/s");
    }
    return Format("%.1f %s", perSecond / 1e3, "k/s");
}

// The result ends in at least one space, so columns never run together; a text that is too long
// shifts the rest of its row.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string GoalText(const Goal& goal) {
    switch (goal.kind) {
        case GoalKind::RATIO_AT_MOST:
            return Format("<= %.2f%s", goal.value, "");
        case GoalKind::FASTER_AT_LEAST:
            return Format(">= %.0fx faster%s", goal.value, "");
        case GoalKind::SCALING_AT_LEAST:
            return Format(">= %.2f%s", goal.value, "");
        // An upper bound although the goal is about scaling, because PrintGoalRow() divides the
        // floor's efficiency by ours for this kind.
        case GoalKind::SCALING_WITHIN_FLOOR:
            return Format("<= %.2f%s", goal.value, "");
        case GoalKind::DIAGNOSTIC:
        case GoalKind::SCALING_DIAGNOSTIC:
            return "(diagnostic)";
    }
    return "";
}

// The line t = a + b * n closest to the points in relative terms (least squares weighted by
// 1 / t^2), so that small sizes count as much as large ones.
std::pair<double, double> LinearFit(const std::vector<double>& n, const std::vector<double>& t) {
    double sw = 0, sn = 0, st = 0, snn = 0, snt = 0;
    for (size_t i = 0; i < n.size(); ++i) {
        // Dividing by t^2 turns squared errors into squared relative ones: 10 ns off at 100 ns
        // weighs as much as 1000 ns off at 10000 ns. Every t must be nonzero.
        const double w = 1.0 / (t[i] * t[i]);
        sw += w;
        sn += w * n[i];
        st += w * t[i];
        snn += w * n[i] * n[i];
        snt += w * n[i] * t[i];
    }
    const double den = sw * snn - sn * sn;
    // The denominator vanishes when all sizes are equal and no slope can be told; with 0 the
    // intercept becomes the weighted mean of t.
    const double b = den != 0 ? (sw * snt - sn * st) / den : 0;
    return {(st - b * sn) / sw, b};
}

// "O(1)" when the part that grows is under 15 % of the cost at the largest size; "O(n)" when the
// line a + b*n meets every point within 15 %; otherwise the exponent between the two largest sizes.
std::string Growth(const std::vector<double>& n, const std::vector<double>& t,
                   std::pair<double, double> fit) {
    // The last entry is taken as the largest size, so the points must be in ascending order, and
    // the exponent below needs at least two.
    const size_t last = n.size() - 1;
    // With a = 100, b = 0.01 and n = 1000, the growing part is 10 against a limit of about 16.5,
    // hence "O(1)". A negative slope ends here too.
    if (fit.second * n[last] < 0.15 * t[last]) {
        return "O(1)";
    }
    double worst = 0;
    for (size_t i = 0; i < n.size(); ++i) {
        worst = std::max(worst, std::fabs(fit.first + fit.second * n[i] - t[i]) / t[i]);
    }
    if (worst < 0.15) {
        return "O(n)";
    }
    // The slope between two points on log-log axes: when n doubles and t grows fourfold, log 4 /
    // log 2 gives "O(n^2.00)".
    const double k = std::log(t[last] / t[last - 1]) / std::log(n[last] / n[last - 1]);
    return Format("O(n^%.2f)%s", k, "");
}

// "15 cores, kernel 6.1.0, 2024-05-01 12:00 UTC".
std::string Machine(int cores) {
    utsname name{};
    uname(&name);
    char date[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) {
        std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", &utc);
    }
    return std::to_string(cores) + " cores, kernel " + name.release + " " + name.machine + ", " + date;
}

}  // namespace

TableReporter::TableReporter(std::vector<Goal> goals, std::vector<Series> series, bool smoke)
    : goals_(std::move(goals)), series_(std::move(series)), smoke_(smoke) {}

// Keeps the CPU count for the machine line and prints nothing yet. Returning false would make the
// library run no benchmarks.
bool TableReporter::ReportContext(const Context& context) {
    cores_ = context.cpu_info.num_cpus;
    return true;
}

void TableReporter::ReportRuns(const std::vector<Run>& reports) {
    for (const Run& run : reports) {
        Record(run);
    }
    if (!reports.empty()) {
        // Progress goes to stderr to stay out of the report; `done_` counts the non-empty batches,
        // not the single runs.
        std::fprintf(stderr, "[%zu] %s\n", ++done_, reports.front().benchmark_name().c_str());
    }
}

// Keeps the median aggregate, or the single run of a smoke pass.
void TableReporter::Record(const Run& run) {
    // The run name carries no aggregate suffix, so a median is filed under the plain case name
    // that goals and series use.
    const std::string name = run.run_name.str();
    if (run.error_occurred) {
        errors_[name] = run.error_message;
        return;
    }
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // The single repetitions of a repeated case are dropped here, since its median aggregate
    // stands for them.
    const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
    if (!median && !single) {
        return;
    }
    Measure m;
    m.threads = static_cast<int>(run.threads);
    // Google Benchmark reports time per call of all threads together; one thread waits N times that.
    m.latencyNs = run.GetAdjustedRealTime() * NsPerUnit(run.time_unit) * m.threads;
    auto rate = run.counters.find("items_per_second");
    // Without the counter, the rate follows from the latency: 4 threads at 1000 ns each make 4
    // million calls per second.
    m.callsPerSecond = rate != run.counters.end() ? rate->second.value : 1e9 * m.threads / m.latencyNs;
    for (const auto& counter : run.counters) {
        m.counters[counter.first] = counter.second.value;
    }
    measures_[name] = m;
}

const TableReporter::Measure* TableReporter::Find(const std::string& name) const {
    auto it = measures_.find(name);
    return it == measures_.end() ? nullptr : &it->second;
}

// The floor of `goal`: the best of its choices that were measured, or its one floor.
const TableReporter::Measure* TableReporter::FindFloor(const Goal& goal) const {
    if (goal.floorChoices.empty()) {
        return Find(goal.floorName);
    }
    const Measure* best = nullptr;
    for (const std::string& name : goal.floorChoices) {
        const Measure* m = Find(name);
        // The best is the highest call rate. On a tie the earlier choice stays, and the result is
        // null when none was measured.
        if (m != nullptr && (best == nullptr || m->callsPerSecond > best->callsPerSecond)) {
            best = m;
        }
    }
    return best;
}

void TableReporter::Finalize() {
    std::ostream& out = GetOutputStream();
    if (smoke_) {
        out << "smoke pass: every case ran once with a tiny minimum time; the figures are not measurements\n";
    }
    out << "machine: " << Machine(cores_) << "\n";
    PrintGoals(out);
    PrintGrowth(out);
    // A case that failed may appear above only as not measured; its reason is given here.
    for (const auto& error : errors_) {
        out << "error: " << error.first << ": " << error.second << "\n";
    }
    out.flush();
}

void TableReporter::PrintGoals(std::ostream& out) const {
    out << Pad("case", 40) << Pad("median", 12) << Pad("floor median", 14) << Pad("ratio", 9)
        << Pad("goal", 18) << "result\n";
    for (const Goal& goal : goals_) {
        PrintGoalRow(out, goal);
    }
}

std::string TableReporter::Verdict(const Goal& goal, bool met) const {
    // Such rows still show their ratio, but `met` is ignored.
    if (smoke_ || goal.kind == GoalKind::DIAGNOSTIC || goal.kind == GoalKind::SCALING_DIAGNOSTIC) {
        return "-";
    }
    return met ? "met" : "MISSED";
}

// Forms the ratio in one of four ways, tried in this order: a pair of counters, our scaling
// against the floor's scaling, throughput against an ideal, and plain latency. A goal that names a
// counter takes the first way whatever its kind.
void TableReporter::PrintGoalRow(std::ostream& out, const Goal& goal) const {
    const Measure* ours = Find(goal.caseName);
    const Measure* floor = FindFloor(goal);
    out << Pad(goal.label, 40);
    if (ours == nullptr || floor == nullptr) {
        out << "not measured (" << (ours == nullptr ? goal.caseName : goal.floorName) << ")\n";
        return;
    }
    std::string oursText, floorText;
    double ratio = 0;
    bool met = false;
    const bool scaling = goal.kind == GoalKind::SCALING_AT_LEAST || goal.kind == GoalKind::SCALING_DIAGNOSTIC;
    if (!goal.caseCounter.empty()) {
        auto oursValue = ours->counters.find(goal.caseCounter);
        auto floorValue = floor->counters.find(goal.floorCounter);
        if (oursValue == ours->counters.end() || floorValue == floor->counters.end()) {
            out << "not measured (" << goal.caseCounter << ", " << goal.floorCounter << ")\n";
            return;
        }
        // Both counters are formatted as times, so they must hold nanoseconds.
        oursText = FormatTime(oursValue->second);
        floorText = FormatTime(floorValue->second);
        ratio = oursValue->second / floorValue->second;
        met = goal.kind == GoalKind::RATIO_AT_MOST ? ratio <= goal.value : 1.0 / ratio >= goal.value;
    } else if (goal.kind == GoalKind::SCALING_WITHIN_FLOOR) {
        const Measure* oursOne = Find(goal.caseOneName);
        const Measure* floorOne = Find(goal.floorOneName);
        if (oursOne == nullptr || floorOne == nullptr) {
            out << "not measured (" << (oursOne == nullptr ? goal.caseOneName : goal.floorOneName) << ")\n";
            return;
        }
        // Scaling efficiencies: throughput at N / (N x throughput at one thread).
        const double oursScaling = ours->callsPerSecond / (goal.threads * oursOne->callsPerSecond);
        const double floorScaling = floor->callsPerSecond / (goal.threads * floorOne->callsPerSecond);
        oursText = Format("%.2f%s", oursScaling, " x");
        floorText = Format("%.2f%s", floorScaling, " x");
        // Floor over ours, so a value above 1 means ours scales worse: efficiencies of 0.80 for
        // ours and 0.90 for the floor give 1.125.
        ratio = floorScaling / oursScaling;
        met = ratio <= goal.value;
    } else if (scaling) {
        // With 4 threads and a floor of 1 M/s the ideal is 4 M/s, and 3 M/s measured gives 0.75.
        // The floor column shows this ideal, not the floor's own rate.
        const double ideal = goal.threads * floor->callsPerSecond;
        oursText = FormatRate(ours->callsPerSecond);
        floorText = FormatRate(ideal);
        ratio = ours->callsPerSecond / ideal;
        met = ratio >= goal.value;
    } else {
        oursText = FormatTime(ours->latencyNs);
        floorText = FormatTime(floor->latencyNs);
        ratio = ours->latencyNs / floor->latencyNs;
        // For a speedup goal the ratio is inverted: 200 ns against 10000 ns is 0.02, so 50 times
        // faster, which is printed as "1/50".
        met = goal.kind == GoalKind::RATIO_AT_MOST ? ratio <= goal.value : 1.0 / ratio >= goal.value;
    }
    const std::string ratioText = goal.kind == GoalKind::FASTER_AT_LEAST ? Format("1/%.0f%s", 1.0 / ratio, "")
                                                                         : Format("%.3f%s", ratio, "");
    out << Pad(oursText, 12) << Pad(floorText, 14) << Pad(ratioText, 9) << Pad(GoalText(goal), 18)
        << Verdict(goal, met) << "\n";
}

void TableReporter::PrintGrowth(std::ostream& out) const {
    out << "\ngrowth (median per call; t = a + b*n fitted by relative least squares)\n";
    for (const Series& series : series_) {
        PrintSeries(out, series);
    }
}

void TableReporter::PrintSeries(std::ostream& out, const Series& series) const {
    std::vector<double> n, t;
    std::string points;
    // `names` and `sizes` run in parallel. A size without a result is skipped and the fit uses the
    // others.
    for (size_t i = 0; i < series.names.size(); ++i) {
        const Measure* m = Find(series.names[i]);
        if (m == nullptr) {
            continue;
        }
        n.push_back(series.sizes[i]);
        t.push_back(m->latencyNs);
        points += Format("%.0f%s", series.sizes[i], " -> ") + FormatTime(m->latencyNs) + ", ";
    }
    out << "  " << series.label << " (n = " << series.unit << "): ";
    // A line passes through any two points of different size exactly, so two would always look
    // linear.
    if (n.size() < 3) {
        out << "fewer than three sizes measured\n";
        return;
    }
    const auto fit = LinearFit(n, t);
    out << points << "a = " << FormatTime(fit.first) << ", b = " << Format("%.4g ns%s", fit.second, "")
        << " per " << series.unit << " -> " << Growth(n, t, fit) << "\n";
}

}  // namespace vuna::bench
