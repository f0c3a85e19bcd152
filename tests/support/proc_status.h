// One number of a process's /proc/PID/status ("VmRSS", "Threads", ...).
#ifndef VUNA_TEST_PROC_STATUS_H
#define VUNA_TEST_PROC_STATUS_H

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vuna::test {

// The number after "`key`:" in the status of `pid` (kB for the memory fields); -1 when the
// process or the key is not there.
inline long StatusNumber(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = key + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

// The state letter of `pid` ('R', 'S', 'T' for stopped, 'Z', ...); '?' when it is not there.
inline char ProcState(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            const size_t letter = line.find_first_not_of(" \t", 6);
            return letter != std::string::npos ? line[letter] : '?';
        }
    }
    return '?';
}

}  // namespace vuna::test

#endif  // VUNA_TEST_PROC_STATUS_H
