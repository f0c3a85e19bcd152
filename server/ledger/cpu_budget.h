/*
 * The cores the engines of all workers share. The service may use `cores` of them (its CPU
 * affinity, or --cpus); each worker running a PROCESS counts as busy. With `busy` workers, the
 * engine of each is granted cores / busy threads (at least 1), and the remainder, cores % busy, goes
 * as one thread more to as many of them: the first to ask while one is free holds it until its
 * command ends, so it passes round the busy workers command by command. The grant is worked out
 * again for every command. One client alone gets every core; several busy ones get shares that
 * differ by at most one thread and together fill the cores, and the engines' threads stay within
 * max(cores, busy workers).
 *
 * The busy count and the count of extra threads handed out live in a CpuLedger the broker shares
 * with every worker; each worker also notes in a word of its own what it counts (CPU_BUSY,
 * CPU_EXTRA), which the broker takes off the counts when the worker ends, however it ends. A rise is
 * noted in the own word first and a fall taken off the count first, so a worker that dies in between
 * leaves a count lower (looser), never stuck above what the busy workers hold.
 */
#ifndef AIENGINE_CPU_BUDGET_H
#define AIENGINE_CPU_BUDGET_H

#include <atomic>
#include <cstdint>

#include "ledger_parts.h"

namespace aiengine {

// The bits of a worker's own word.
constexpr uint32_t CPU_BUSY = 1;   // it counts itself among the busy workers
constexpr uint32_t CPU_EXTRA = 2;  // it holds one of the extra threads of the remainder

struct CpuLedger {
    std::atomic<int32_t> busy{0};    // workers running a PROCESS
    std::atomic<int32_t> extras{0};  // busy workers holding a thread of the remainder

    // A worker that ended held what its own word says: that no longer counts.
    void Forget(uint32_t word) {
        if ((word & CPU_BUSY) != 0) {
            busy.fetch_sub(1);
        }
        if ((word & CPU_EXTRA) != 0) {
            extras.fetch_sub(1);
        }
    }
};

// The CPU ledger's parts of the shared regions (ledger_parts.h): the counts in the service's
// region, and each worker's own word of what it counts.
struct CpuLedgerParts : LedgerParts<CpuLedgerParts> {
    struct Service {
        CpuLedger cpu;
    };
    struct Worker {
        std::atomic<uint32_t> cpuBusy{0};  // CPU_BUSY and CPU_EXTRA
    };
    static void Forget(Worker& claims, Service& service, PerUid*, PerProcess*) {
        service.cpu.Forget(claims.cpuBusy.exchange(0));
    }
};

class CpuBudget {
public:
    // `ledger` and `mine` must outlive the budget; `cores` at least 1.
    CpuBudget(uint32_t cores, CpuLedger* ledger, std::atomic<uint32_t>* mine)
        : cores_(cores == 0 ? 1 : cores), ledger_(ledger), mine_(mine) {}
    CpuBudget(const CpuBudget&) = delete;
    CpuBudget& operator=(const CpuBudget&) = delete;

    // This worker runs a PROCESS from Begin to End (not nested).
    void Begin();
    void End();
    // Threads an engine of this worker may use now: max(1, cores / busy workers), one more while it
    // holds a thread of the remainder (taken here when one is free, given back when the remainder
    // has shrunk under the holders or at End).
    uint32_t Grant();

    // The cores the service may use: `requested` when not 0, else the CPUs of its affinity (1 when
    // that cannot be read).
    static uint32_t ServiceCores(uint32_t requested);

    // The worker's budget that plugins are granted threads from; null (the default) grants nothing.
    static void Install(CpuBudget* budget);
    static CpuBudget* Installed();

private:
    const uint32_t cores_;
    CpuLedger* ledger_;
    std::atomic<uint32_t>* mine_;
};

// Marks the worker's installed budget busy for its lifetime; nothing when none is installed.
class CpuBusy {
public:
    CpuBusy() : budget_(CpuBudget::Installed()) {
        if (budget_ != nullptr) {
            budget_->Begin();
        }
    }
    ~CpuBusy() {
        if (budget_ != nullptr) {
            budget_->End();
        }
    }
    CpuBusy(const CpuBusy&) = delete;
    CpuBusy& operator=(const CpuBusy&) = delete;

private:
    CpuBudget* budget_;
};

}  // namespace aiengine

#endif
