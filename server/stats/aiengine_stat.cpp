// aiengine_stat [--json] [--runtime-dir DIR] (or --runtime-dir=DIR): prints the statistics of the
// aiengine_server whose runtime directory is DIR (default: $AIENGINE_RUNTIME_DIR, else /run/aiengine) as a
// table, or as JSON. Exit status 0 on success, 1 when the server cannot be reached or answers nonsense, 2 on
// a bad command line.
#include <getopt.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimal.h"
#include "stat_format.h"
#include "unique_fd.h"

namespace {

using aiengine::STAT_COMMAND_COUNT;
using aiengine::TypeStats;

// One service type as read back from the text. ParseLine fills it line by line, and a count with
// no line of its own stays zero, since the server omits zero results.
struct TypeRecord {
    std::string name;
    uint64_t results[STAT_COMMAND_COUNT][TypeStats::STATUS_SLOTS] = {};
    // Kept in the order of the latency line's fields, so ReadNumbers can fill the array in one go.
    // PrintTable and PrintJson pick values by index: 3 to 5 are the quantiles and 2 is the
    // maximum.
    uint64_t latency[6] = {};  // count, sum, max, p50, p90, p99 (ns)
    // Count, then bytes; cacheHits below has the same layout.
    uint64_t tensors[2] = {};
    uint64_t cacheHits[2] = {};
};

// The members stand in the order of a worker line's fields. ParseLine builds the record by
// position, so reordering them would swap values without a compile error.
struct WorkerRecord {
    uint64_t pid = 0;
    uint64_t uid = 0;
    uint64_t services = 0;
    uint64_t residentKib = 0;
};

// One last_ended line. The detail is a signal number or an exit status depending on how, so
// neither output gives it a fixed meaning.
struct EndedRecord {
    uint64_t pid = 0;
    uint64_t uid = 0;
    std::string how;
    uint64_t detail = 0;
};

// Everything one reply holds, in the order the server sent it. main prints it only after Parse has
// succeeded, so a half-filled snapshot from a broken reply is never shown.
struct Snapshot {
    uint64_t uptimeMs = 0;
    std::vector<TypeRecord> types;
    std::vector<WorkerRecord> workers;
    std::vector<std::pair<std::string, uint64_t>> endedCounts;
    std::vector<EndedRecord> lastEnded;
};

// How a worker ended, as the server names it: a word of lower-case letters and '_'.
bool ReadHow(std::istringstream& line, std::string& how) {
    // The length limit and the letter check below keep arbitrary bytes out of the terminal table
    // and the JSON keys.
    if (!(line >> how) || how.empty() || how.size() > 32) {
        return false;
    }
    for (char c : how) {
        if ((c < 'a' || c > 'z') && c != '_') {
            return false;
        }
    }
    return true;
}

// Fetches the whole reply into text, or prints the reason to stderr and returns false. No request
// is sent: the server writes its record as soon as it accepts, and a SOCK_SEQPACKET record arrives
// whole in one recv, so there is no read loop.
bool Receive(const std::string& runtimeDir, std::string& text) {
    const std::string path = runtimeDir + "/" + aiengine::STAT_SOCKET_NAME;
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // refused too. On Linux, where it has 108 bytes, the longest accepted path has 107.
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "aiengine_stat: path too long: %s\n", path.c_str());
        return false;
    }
    addr.sun_family = AF_UNIX;
    // The extra byte copies the NUL that the length check left room for.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    vuna::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // When the socket itself could not be made, connect is skipped, so errno still tells why
    // socket() failed.
    if (!socket.Valid() ||
        connect(socket.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::fprintf(stderr, "aiengine_stat: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // Ten seconds bound the wait in recv, so a server that accepts but never answers ends in the
    // error below rather than a hang.
    const timeval timeout{10, 0};
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::vector<char> buffer(aiengine::STAT_MAX_RECORD);
    // MSG_TRUNC makes recv return the record's real length even when the buffer is shorter.
    // Without it an oversized record would be cut to the buffer size and look complete.
    const ssize_t got = recv(socket.Get(), buffer.data(), buffer.size(), MSG_TRUNC);
    // Three cases end here: an error or timeout (-1), a connection closed without a record (0),
    // and a record longer than STAT_MAX_RECORD. The middle one gets the hint about which user to
    // run as.
    if (got <= 0 || static_cast<size_t>(got) > buffer.size()) {
        std::fprintf(stderr, "aiengine_stat: no statistics from %s%s\n", path.c_str(),
                     got == 0 ? " (refused: run as the server's user or root)" : "");
        return false;
    }
    text.assign(buffer.data(), static_cast<size_t>(got));
    return true;
}

// An unsigned decimal that fits 64 bits (istream would take "-1" as 2^64 - 1).
bool ReadNumber(std::istringstream& line, uint64_t& out) {
    std::string token;
    // The token is taken as a word first and converted as a whole, so trailing letters, as in
    // "12ms", are not split off and left for the next field.
    return static_cast<bool>(line >> token) && vuna::ParseDecimal(token, out);
}

// Exactly `count` numbers and nothing after them.
bool ReadNumbers(std::istringstream& line, uint64_t* out, size_t count) {
    // Values read before a bad one stay in out. That does no harm because a false result makes
    // Parse give up on the whole reply.
    for (size_t i = 0; i < count; ++i) {
        if (!ReadNumber(line, out[i])) {
            return false;
        }
    }
    std::string rest;
    // A further word means the line has more fields than this tool knows, so it is refused rather
    // than partly understood.
    return !(line >> rest);
}

// Turns a command word back into its row by comparing it with the names the server writes.
// STAT_COMMAND_COUNT means no match, and callers must test for it before indexing.
size_t CommandIndex(const std::string& name) {
    for (size_t i = 0; i < STAT_COMMAND_COUNT; ++i) {
        if (name == aiengine::StatCommandName(i)) {
            return i;
        }
    }
    return STAT_COMMAND_COUNT;
}

// Reads one line between the header and "end" into the snapshot. The first word picks the form of
// the rest, and an unknown word fails. An empty line leaves key empty and fails as well.
bool ParseLine(const std::string& text, Snapshot& snapshot) {
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "uptime_ms") {
        return ReadNumbers(line, &snapshot.uptimeMs, 1);
    }
    if (key == "type") {
        // The record is added before its name is read, because the result, latency, tensors and
        // cache_hits lines that follow go to types.back().
        snapshot.types.emplace_back();
        return static_cast<bool>(line >> snapshot.types.back().name);
    }
    if (key == "worker") {
        uint64_t fields[4];
        if (!ReadNumbers(line, fields, 4)) {
            return false;
        }
        snapshot.workers.push_back(WorkerRecord{fields[0], fields[1], fields[2], fields[3]});
        return true;
    }
    if (key == "ended") {
        std::string how;
        uint64_t count = 0;
        if (!ReadHow(line, how) || !ReadNumbers(line, &count, 1)) {
            return false;
        }
        snapshot.endedCounts.emplace_back(how, count);
        return true;
    }
    if (key == "last_ended") {
        EndedRecord ended;
        if (!(ReadNumber(line, ended.pid) && ReadNumber(line, ended.uid) && ReadHow(line, ended.how) &&
              ReadNumbers(line, &ended.detail, 1))) {
            return false;
        }
        snapshot.lastEnded.push_back(ended);
        return true;
    }
    // The remaining keys describe a type. Before the first type line there is no record to hold
    // them, and back() on an empty vector would be undefined.
    if (snapshot.types.empty()) {
        return false;
    }
    TypeRecord& type = snapshot.types.back();
    if (key == "result") {
        std::string command;
        // Element 0 is the status and element 1 its count: "result PROCESS 0 12" stores 12 in the
        // PROCESS row, column 0.
        uint64_t status_count[2];
        if (!(line >> command) || !ReadNumbers(line, status_count, 2)) {
            return false;
        }
        const size_t index = CommandIndex(command);
        // Both values become array indexes on the next step, so an unknown command or a status of
        // 16 or more has to stop here.
        if (index == STAT_COMMAND_COUNT || status_count[0] >= TypeStats::STATUS_SLOTS) {
            return false;
        }
        type.results[index][status_count[0]] = status_count[1];
        return true;
    }
    if (key == "latency") {
        return ReadNumbers(line, type.latency, 6);
    }
    if (key == "tensors") {
        return ReadNumbers(line, type.tensors, 2);
    }
    if (key == "cache_hits") {
        return ReadNumbers(line, type.cacheHits, 2);
    }
    return false;
}

// Accepts a reply only if its first line is exactly the expected header and an "end" line follows.
// A different format version therefore fails at once instead of being misread.
bool Parse(const std::string& text, Snapshot& snapshot) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != aiengine::STAT_FORMAT_HEADER) {
        return false;
    }
    while (std::getline(lines, line)) {
        if (line == "end") {
            return true;
        }
        if (!ParseLine(line, snapshot)) {
            return false;
        }
    }
    // The text ran out before "end", so the reply was cut short and its numbers may be incomplete.
    return false;
}

std::string StatusLabel(size_t status) {
    const char* name = aiengine::StatStatusName(status);
    // StatStatusName gives null for a code without a server name, and building a std::string from
    // null is undefined. Such a code is shown as its number, for example "1".
    return name != nullptr ? std::string(name) : std::to_string(status);
}

// Adds up all status columns of one command. Taking the array by reference keeps its length, which
// the range loop needs.
uint64_t Calls(const uint64_t (&row)[TypeStats::STATUS_SLOTS]) {
    uint64_t sum = 0;
    for (uint64_t count : row) {
        sum += count;
    }
    return sum;
}

// Changes unit only at 10000 of the smaller one, so short times keep their precision: 9999 prints
// as "9999 ns", 10000 as "10.0 us" and 2500000 as "2500.0 us".
std::string Duration(uint64_t ns) {
    char text[32];
    if (ns < 10000) {
        std::snprintf(text, sizeof(text), "%" PRIu64 " ns", ns);
    } else if (ns < 10000000) {
        std::snprintf(text, sizeof(text), "%.1f us", static_cast<double>(ns) / 1e3);
    } else if (ns < 10000000000ull) {
        std::snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(ns) / 1e6);
    } else {
        std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ns) / 1e9);
    }
    return text;
}

// Prints four blocks: results per command, PROCESS latency with tensors, current workers, and
// ended workers. Rows without activity are dropped from the first two.
void PrintTable(const Snapshot& snapshot) {
    std::printf("aiengine_server statistics, up %.1f s\n\n", static_cast<double>(snapshot.uptimeMs) / 1e3);
    std::printf("%-16s %-18s %10s %10s  %s\n", "TYPE", "COMMAND", "CALLS", "FAILED", "FAILURES BY STATUS");
    for (const TypeRecord& type : snapshot.types) {
        for (size_t command = 0; command < STAT_COMMAND_COUNT; ++command) {
            const uint64_t calls = Calls(type.results[command]);
            if (calls == 0) {
                continue;
            }
            std::string failures;
            // Starts at 1 because column 0 holds the successes. The same column is subtracted from
            // calls for FAILED: 12 calls with 10 in column 0 give 2.
            for (size_t status = 1; status < TypeStats::STATUS_SLOTS; ++status) {
                if (type.results[command][status] != 0) {
                    failures += (failures.empty() ? "" : " ") + StatusLabel(status) + "=" +
                                std::to_string(type.results[command][status]);
                }
            }
            std::printf("%-16s %-18s %10" PRIu64 " %10" PRIu64 "  %s\n", type.name.c_str(),
                        aiengine::StatCommandName(command), calls, calls - type.results[command][0],
                        failures.c_str());
        }
    }
    std::printf("\n%-16s %10s %10s %10s %10s %10s %10s %14s %10s\n", "TYPE", "PROCESS", "p50", "p90", "p99",
                "max", "TENSORS", "BYTES MAPPED", "CACHE HITS");
    for (const TypeRecord& type : snapshot.types) {
        // A type whose services were created but never processed anything has only zeros here, so
        // it appears in the first block alone.
        if (type.latency[0] == 0 && type.tensors[0] == 0 && type.cacheHits[0] == 0) {
            continue;
        }
        std::printf("%-16s %10" PRIu64 " %10s %10s %10s %10s %10" PRIu64 " %14" PRIu64 " %10" PRIu64 "\n",
                    type.name.c_str(), type.latency[0], Duration(type.latency[3]).c_str(),
                    Duration(type.latency[4]).c_str(), Duration(type.latency[5]).c_str(),
                    Duration(type.latency[2]).c_str(), type.tensors[0], type.tensors[1], type.cacheHits[0]);
    }
    std::printf("\n%10s %10s %10s %12s\n", "WORKER", "UID", "SERVICES", "MEMORY KiB");
    for (const WorkerRecord& worker : snapshot.workers) {
        std::printf("%10" PRIu64 " %10" PRIu64 " %10" PRIu64 " %12" PRIu64 "\n", worker.pid, worker.uid,
                    worker.services, worker.residentKib);
    }
    std::string ends;
    for (const auto& entry : snapshot.endedCounts) {
        ends += (ends.empty() ? "" : " ") + entry.first + "=" + std::to_string(entry.second);
    }
    std::printf("\nworkers ended: %s\n", ends.empty() ? "none" : ends.c_str());
    if (!snapshot.lastEnded.empty()) {
        std::printf("%10s %10s  %-24s %s\n", "ENDED", "UID", "HOW", "SIGNAL/STATUS");
        for (const EndedRecord& ended : snapshot.lastEnded) {
            std::printf("%10" PRIu64 " %10" PRIu64 "  %-24s %" PRIu64 "\n", ended.pid, ended.uid,
                        ended.how.c_str(), ended.detail);
        }
    }
}

// Prints the same snapshot on one line, with durations left in nanoseconds and byte totals the
// table lacks. Types without any activity stay in the list here.
void PrintJson(const Snapshot& snapshot) {
    using Json = nlohmann::ordered_json;  // keys in the order they are set
    // Made an array explicitly, as a default Json would print null instead of [] when there are no
    // types. The other containers are set up this way for the same reason.
    Json types = Json::array();
    for (const TypeRecord& type : snapshot.types) {
        Json commands = Json::object();
        for (size_t command = 0; command < STAT_COMMAND_COUNT; ++command) {
            const uint64_t calls = Calls(type.results[command]);
            if (calls == 0) {
                continue;
            }
            Json byStatus = Json::object();
            // Unlike the table, this starts at 0, so the successes are listed too and the
            // by_status values add up to calls.
            for (size_t status = 0; status < TypeStats::STATUS_SLOTS; ++status) {
                if (type.results[command][status] != 0) {
                    byStatus[StatusLabel(status)] = type.results[command][status];
                }
            }
            commands[aiengine::StatCommandName(command)] = {
                {"calls", calls}, {"failed", calls - type.results[command][0]}, {"by_status", byStatus}};
        }
        const uint64_t* l = type.latency;
        types.push_back(
            {{"type", type.name},
             {"commands", commands},
             {"process_latency_ns",
              {{"count", l[0]}, {"sum", l[1]}, {"max", l[2]}, {"p50", l[3]}, {"p90", l[4]}, {"p99", l[5]}}},
             {"tensors_mapped", type.tensors[0]},
             {"tensor_bytes_mapped", type.tensors[1]},
             {"mapping_cache_hits", type.cacheHits[0]},
             {"mapping_cache_hit_bytes", type.cacheHits[1]}});
    }
    Json workers = Json::array();
    for (const WorkerRecord& worker : snapshot.workers) {
        workers.push_back({{"pid", worker.pid},
                           {"uid", worker.uid},
                           {"services", worker.services},
                           {"resident_kib", worker.residentKib}});
    }
    Json ended = Json::object();
    for (const auto& entry : snapshot.endedCounts) {
        ended[entry.first] = entry.second;
    }
    Json last = Json::array();
    for (const EndedRecord& record : snapshot.lastEnded) {
        last.push_back(
            {{"pid", record.pid}, {"uid", record.uid}, {"how", record.how}, {"detail", record.detail}});
    }
    const Json root = {{"uptime_ms", snapshot.uptimeMs},
                       {"types", types},
                       {"workers", workers},
                       {"workers_ended", ended},
                       {"last_ended", last}};
    // A name that is not UTF-8 is printed with U+FFFD where it is not, rather than refused.
    std::printf("%s\n", root.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// Serves both --help and bad command lines: the stream chosen also decides the exit status, 0 for
// stdout and 2 for stderr.
int Usage(FILE* to) {
    std::fprintf(to, "usage: aiengine_stat [--json] [--runtime-dir DIR]\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    const char* env = std::getenv("AIENGINE_RUNTIME_DIR");
    // An empty variable counts as unset; otherwise the socket would be looked up directly under
    // "/".
    std::string runtimeDir = env != nullptr && env[0] != '\0' ? env : "/run/aiengine";
    const option options[] = {{"json", no_argument, nullptr, 'j'},
                              {"runtime-dir", required_argument, nullptr, 'd'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    // Silences getopt's own messages, so a bad option prints just the usage line.
    opterr = 0;
    // "+": options end at the first word that is none, which is then refused like a bad option.
    for (int code; (code = getopt_long(argc, argv, "+:h", options, nullptr)) != -1;) {
        if (code == 'j') {
            json = true;
        } else if (code == 'd') {
            runtimeDir = optarg;
        } else if (code == 'h') {
            return Usage(stdout);
        } else {
            // Unknown options arrive as '?'. The ':' in the option string makes a missing DIR
            // arrive as ':', and both end here.
            return Usage(stderr);
        }
    }
    // Words left over are not options, and the tool takes no other arguments.
    if (optind < argc) {
        return Usage(stderr);
    }
    std::string text;
    if (!Receive(runtimeDir, text)) {
        return 1;
    }
    Snapshot snapshot;
    if (!Parse(text, snapshot)) {
        std::fprintf(stderr, "aiengine_stat: the server's statistics are not in a format this tool reads\n");
        return 1;
    }
    if (json) {
        PrintJson(snapshot);
    } else {
        PrintTable(snapshot);
    }
    return 0;
}
