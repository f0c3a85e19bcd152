/*
 * The cores the engines of all workers share. The service may use `cores` of them (its CPU
 * affinity, or --cpus); each worker running a PROCESS counts as busy, and the engine of a busy
 * worker is granted max(1, cores / busy) threads, worked out again for every command. One client
 * alone gets every core; several busy ones get equal shares, and the engines' threads together stay
 * within max(cores, busy workers).
 *
 * The count of busy workers lives in a CpuLedger the broker shares with every worker; each worker
 * also notes in a word of its own whether it counts itself, which the broker takes off the count
 * when the worker ends, however it ends. The rise is noted in the own word first and the fall taken
 * off the count first, so a worker that dies in between leaves the count lower (looser), never
 * stuck above the workers that are busy.
 */
#ifndef AIENGINE_CPU_BUDGET_H
#define AIENGINE_CPU_BUDGET_H

#include <atomic>
#include <cstdint>

namespace aiengine {

struct CpuLedger {
    std::atomic<int32_t> busy{0};  // workers running a PROCESS

    // A worker that ended counted itself `counted` times (its own word): those no longer count.
    void Forget(uint32_t counted) { busy.fetch_sub(static_cast<int32_t>(counted)); }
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
    // Threads an engine of this worker may use now: max(1, cores / busy workers).
    uint32_t Grant() const;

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
