// Whether the host has cores to spare for a test that judges latency: a p99 measured while other
// work competes for the same cores is that work's, not the code's. A host has cores to spare when
// this process may run on at least MIN_CORES cores and the one-minute load average is below half of
// them. When it has not, the caller measures and reports but judges only failures; `why` says why.
#ifndef VUNA_TEST_SPARE_CORES_H
#define VUNA_TEST_SPARE_CORES_H

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vuna::test {

inline bool HasCoresToSpare(std::string& why, int minCores = 4) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    double load[1] = {0.0};
    const bool loadKnown = getloadavg(load, 1) == 1;
    char text[160];
    if (cores < minCores) {
        std::snprintf(text, sizeof(text), "%d cores to run on, fewer than %d", cores, minCores);
        why = text;
        return false;
    }
    if (!loadKnown || load[0] >= cores / 2.0) {
        std::snprintf(text, sizeof(text), "load average %.1f on %d cores (judged below %.1f)",
                      loadKnown ? load[0] : -1.0, cores, cores / 2.0);
        why = text;
        return false;
    }
    why.clear();
    return true;
}

}  // namespace vuna::test

#endif  // VUNA_TEST_SPARE_CORES_H
