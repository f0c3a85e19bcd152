/*
 * What a worker counts for the broker alone: its statistics (ServerStats::Region, which the broker
 * reads as untrusted, and adds into its own when the worker ends) and how many allocations its
 * memory budget refused (a worker that ended after one is said to have ended for its memory
 * budget). Neither is a claim on anything shared, so there is nothing to give back.
 */
#ifndef AIENGINE_WORKER_COUNTS_H
#define AIENGINE_WORKER_COUNTS_H

#include <atomic>
#include <cstdint>

#include "ledger_parts.h"
#include "server_stats.h"

namespace aiengine {

// The counts' part of the shared regions (ledger_parts.h): in the worker's own region only.
struct WorkerCountsParts : LedgerParts<WorkerCountsParts> {
    struct Worker {
        std::atomic<uint32_t> memoryRefused{0};
        ServerStats::Region stats;
    };
    static void Forget(Worker&, Service&, PerUid*, PerProcess*) {}
};

}  // namespace aiengine

#endif
