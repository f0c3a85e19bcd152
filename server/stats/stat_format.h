/*
 * What aiengine_server sends on its statistics socket, <runtime dir>/aiengine_stat.sock: right
 * after accepting a connection, one SOCK_SEQPACKET record of ASCII text, then it closes. Lines end
 * in '\n'; fields are separated by one space; numbers are unsigned decimal:
 *
 *   aiengine-stat 2                           first line: the format and its version
 *   uptime_ms <ms>
 *   worker <pid> <uid> <services> <rss_kib>   one per worker process serving a connection
 *   ended <how> <count>                       workers that ended so, for each way seen
 *   last_ended <pid> <uid> <how> <detail>     the last workers that ended, oldest first; detail:
 *                                             the signal that ended it, or its exit status
 *   type <name>                               opens the record of one service type
 *   result <command> <status> <count>         one line per non-zero count
 *   latency <count> <sum_ns> <max_ns> <p50_ns> <p90_ns> <p99_ns>     PROCESS latency
 *   tensors <count> <bytes>                   tensors PROCESS mapped afresh
 *   cache_hits <count> <bytes>                tensors PROCESS found mapped by an earlier command
 *   end                                       last line
 *
 * Counts are the server's since it started: of its workers serving now and of those that ended.
 * <how> is one of clean, signal, status, memory_budget, busy_after_client_went, killed_on_stop,
 * killed_after_client_went.
 *
 * Type names hold no space, control character, '"' or '\\' (the server replaces them with '?').
 * The server and aiengine_stat both take their names from here.
 */
#ifndef AIENGINE_STAT_FORMAT_H
#define AIENGINE_STAT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine_result.h"
#include "server_stats.h"
#include "server_status.h"

namespace aiengine {

constexpr const char* STAT_SOCKET_NAME = "aiengine_stat.sock";
constexpr const char* STAT_FORMAT_HEADER = "aiengine-stat 2";
constexpr size_t STAT_MAX_RECORD = 1u << 20;

inline const char* StatCommandName(size_t command) {
    static const char* const names[STAT_COMMAND_COUNT] = {"INIT",    "PROCESS", "DEINIT", "REGISTER_LISTENER",
                                                          "RELEASE", "OTHER"};
    return command < STAT_COMMAND_COUNT ? names[command] : "?";
}

// The name of a result code in the statistics: its name in engine_result.h without "ENGINE_" or
// "ENGINE_E_SERVER_" ("OK", "BAD_MESSAGE"), "OTHER" for the last slot, which counts every code from
// STATUS_SLOTS - 1 up, and null for a code the server never sends (1, the client's own failure).
inline const char* StatStatusName(size_t status) {
    static_assert(SERVER_E_INTERNAL < TypeStats::STATUS_SLOTS - 1, "every result code has a slot");
    constexpr char OK_PREFIX[] = "ENGINE_";
    constexpr char SERVER_PREFIX[] = "ENGINE_E_SERVER_";
    if (status == TypeStats::STATUS_SLOTS - 1) {
        return "OTHER";
    }
    if (status >= TypeStats::STATUS_SLOTS) {
        return nullptr;
    }
    const int32_t code = static_cast<int32_t>(status);
    const char* name = vuna::EngineResultName(code);
    if (code == SERVER_OK) {
        return name + sizeof(OK_PREFIX) - 1;
    }
    const size_t prefix = sizeof(SERVER_PREFIX) - 1;
    return std::strncmp(name, SERVER_PREFIX, prefix) == 0 ? name + prefix : nullptr;
}

}  // namespace aiengine

#endif
