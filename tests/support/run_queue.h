// What other work on the host takes from a timed stretch of code: the time the threads of a
// process spent runnable but waiting for a CPU, from the kernel's scheduler statistics
// (/proc/PID/task/TID/schedstat: time on a CPU, time waiting on a run queue, slices). A latency
// sample whose threads waited long for a CPU says more about the host than about the code timed;
// code that is slow by itself (spinning, copying, waiting for a lock or a peer) does not wait on a
// run queue while the host has CPUs to spare.
#ifndef VUNA_TEST_RUN_QUEUE_H
#define VUNA_TEST_RUN_QUEUE_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vuna::test {

// Nanoseconds the threads of `pid` (default: this process) have waited on a run queue so far,
// added up over the threads alive now; 0 when the statistics cannot be read.
inline uint64_t RunQueueWaitNs(pid_t pid = 0) {
    const std::string tasks = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        uint64_t onCpu = 0;
        uint64_t waiting = 0;
        if (stat >> onCpu >> waiting) {
            total += waiting;
        }
    }
    closedir(dir);
    return total;
}

}  // namespace vuna::test

#endif
