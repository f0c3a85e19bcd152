#include "peer_table_reporter.h"

#include <cstdio>
#include <iostream>

#include "bench_command_syscalls.h"
#include "bench_peer_cases.h"
#include "peer_work.h"

namespace vuna::bench::peers {
namespace {

struct PeerRow {
    const char* peer;
    const char* label;
};

constexpr PeerRow PEER_ROWS[] = {
    {PEER_OURS, "ours: Process via aiengine_server"},
    {PEER_ICEORYX_WAIT_SET, "iceoryx 2.0, wait set (blocking)"},
    {PEER_ICEORYX_POLL, "iceoryx 2.0, busy poll"},
    {PEER_GRPC, "gRPC 1.51 unary, Unix socket"},
};

std::string CaseKey(const std::string& peer, const std::string& work, uint64_t bytes) {
    return peer + "/" + work + "/" + std::to_string(bytes);
}

std::string SizeText(uint64_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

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

double Nanoseconds(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
}

}  // namespace

void PeerTableReporter::ReportRuns(const std::vector<Run>& reports) {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
        const std::string& args = run.run_name.args;
        const std::string key = run.run_name.function_name + (args.empty() ? "" : "/" + args);
        if (run.error_occurred) {
            errors_[key] = run.error_message;
            continue;
        }
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        if (median || single) {
            medians_[key] = Median{Nanoseconds(run), run.repetitions};
        }
    }
}

const PeerTableReporter::Median* PeerTableReporter::Find(const std::string& peer, const std::string& work,
                                                         uint64_t bytes) const {
    auto it = medians_.find(CaseKey(peer, work, bytes));
    return it == medians_.end() ? nullptr : &it->second;
}

void PeerTableReporter::PrintRows(std::ostream& out) const {
    char line[256];
    std::snprintf(line, sizeof(line), "%-10s %-7s %-36s %14s %14s\n", "work", "size", "peer", "median",
                  "ratio to ours");
    out << line;
    for (const char* work : {WORK_ECHO, WORK_SCALE_ADD}) {
        for (uint64_t bytes : {SMALL_PAYLOAD, LARGE_PAYLOAD}) {
            const Median* ours = Find(PEER_OURS, work, bytes);
            for (const PeerRow& row : PEER_ROWS) {
                const Median* m = Find(row.peer, work, bytes);
                const std::string ratio =
                    (m != nullptr && ours != nullptr && ours->ns > 0) ? Fixed(m->ns / ours->ns, 2) : "-";
                std::snprintf(line, sizeof(line), "%-10s %-7s %-36s %14s %14s\n", work,
                              SizeText(bytes).c_str(), row.label,
                              m != nullptr ? TimeText(m->ns).c_str() : "not run", ratio.c_str());
                out << line;
            }
        }
    }
}

void PeerTableReporter::PrintGoals(std::ostream& out) const {
    const Median* ours4k = Find(PEER_OURS, WORK_ECHO, SMALL_PAYLOAD);
    const Median* ours64m = Find(PEER_OURS, WORK_ECHO, LARGE_PAYLOAD);
    const Median* grpc4k = Find(PEER_GRPC, WORK_ECHO, SMALL_PAYLOAD);
    const Median* grpc64m = Find(PEER_GRPC, WORK_ECHO, LARGE_PAYLOAD);
    const Median* ice4k = Find(PEER_ICEORYX_WAIT_SET, WORK_ECHO, SMALL_PAYLOAD);
    const Median* ice64m = Find(PEER_ICEORYX_WAIT_SET, WORK_ECHO, LARGE_PAYLOAD);
    const Median* oursScale64m = Find(PEER_OURS, WORK_SCALE_ADD, LARGE_PAYLOAD);
    const Median* iceScale64m = Find(PEER_ICEORYX_WAIT_SET, WORK_SCALE_ADD, LARGE_PAYLOAD);
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    char line[160];
    auto goal = [&](const char* what, double value, bool met) {
        std::snprintf(line, sizeof(line), "  %-48s %8s  %s\n", what, Fixed(value, 2).c_str(), verdict(met));
        out << line;
    };
    out << "\nGoals:\n";
    if (oursScale64m != nullptr && iceScale64m != nullptr) {
        const double ratio = oursScale64m->ns / iceScale64m->ns;
        goal("scale_add 64 MiB: ours / iceoryx wait set <= 1.2", ratio, ratio <= 1.2);
    }
    if (ours4k != nullptr && ice4k != nullptr) {
        const double ratio = ours4k->ns / ice4k->ns;
        goal("echo 4 KiB: ours / iceoryx wait set <= 1.5", ratio, ratio <= 1.5);
    }
    if (ours4k != nullptr && grpc4k != nullptr) {
        const double ratio = ours4k->ns / grpc4k->ns;
        goal("echo 4 KiB: ours / gRPC <= 0.8", ratio, ratio <= 0.8);
    }
    if (ours4k != nullptr && ours64m != nullptr) {
        const double growth = ours64m->ns / ours4k->ns;
        goal("echo: ours 64 MiB / ours 4 KiB <= 1.1", growth, growth <= 1.1);
        if (ice4k != nullptr && ice64m != nullptr) {
            out << "    (iceoryx wait set 64 MiB / 4 KiB: " << Fixed(ice64m->ns / ice4k->ns, 2) << ")\n";
        }
    }
    if (ours64m != nullptr && grpc64m != nullptr) {
        const double faster = grpc64m->ns / ours64m->ns;
        out << "  echo 64 MiB: gRPC / ours >= 500                  " << Fixed(faster, 0) << "x  "
            << verdict(faster >= 500) << "\n";
    }
    if (ours4k != nullptr && ice4k != nullptr) {
        out << "  gap to iceoryx wait set at 4 KiB: " << TimeText(ours4k->ns - ice4k->ns)
            << " per round trip\n";
    }
}

void PeerTableReporter::PrintSyscalls(std::ostream& out) const {
    const std::string prefix = SYSCALL_PREFIX;
    bool header = false;
    for (const auto& [name, median] : medians_) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (!header) {
            out << "\nSystem calls of a command, each alone on one thread (median):\n";
            header = true;
        }
        char line[128];
        std::snprintf(line, sizeof(line), "  %-34s %12s\n", name.c_str() + prefix.size(),
                      TimeText(median.ns).c_str());
        out << line;
    }
}

void PeerTableReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    int64_t repetitions = medians_.empty() ? 0 : medians_.begin()->second.repetitions;
    out << "\nPeer round trips: medians of " << repetitions
        << " repetitions; ratio = the row's median / ours at the same work and size\n";
    PrintRows(out);
    PrintGoals(out);
    PrintSyscalls(out);
    for (const auto& [name, message] : errors_) {
        out << "ERROR " << name << ": " << message << "\n";
    }
}

}  // namespace vuna::bench::peers
