/*
 * The words one worker writes for the broker: what it holds of each ledger it shares with other
 * workers (its claims), and how many allocations its memory budget refused. They lie in the
 * worker's own region, before its statistics (WorkerRegion): the broker makes one per worker, only
 * that worker writes it, and when the worker ends, however it ends, the broker gives back every
 * claim for it (Forget). A claim is bounded by what its ledger lets one worker hold; it is never
 * taken as a total.
 */
#ifndef AIENGINE_WORKER_WORDS_H
#define AIENGINE_WORKER_WORDS_H

#include <atomic>
#include <cstdint>

#include "client_process_quota.h"
#include "cpu_budget.h"
#include "file_budget.h"
#include "server_stats.h"

namespace aiengine {

struct WorkerWords {
    std::atomic<uint64_t> quotaHeld{0};      // of its client process's share (ClientProcessLedger)
    std::atomic<uint32_t> memoryRefused{0};  // allocations its memory budget refused
    std::atomic<uint64_t> fileBytesHeld{0};  // client file bytes, of the service's and its uid's ledger
    std::atomic<uint32_t> cpuBusy{0};        // CPU_BUSY and CPU_EXTRA, of the service's CpuLedger

    // For the broker, once the worker ended: each claim is taken off its ledger (the uid's and the
    // share may be absent) and cleared.
    void Forget(FileLedger& files, FileLedger* uidFiles, CpuLedger& cpu, ClientProcessLedger* share) {
        const uint64_t bytes = fileBytesHeld.exchange(0);
        files.Forget(bytes);
        if (uidFiles != nullptr) {
            uidFiles->Forget(bytes);
        }
        cpu.Forget(cpuBusy.exchange(0));
        const uint64_t turn = quotaHeld.exchange(0);
        if (share != nullptr) {
            share->GiveBack(turn);
        }
    }
};

// The memory of one worker's region: its words, then its statistics.
struct WorkerRegion {
    WorkerWords words;
    ServerStats::Region stats;
};

}  // namespace aiengine

#endif
