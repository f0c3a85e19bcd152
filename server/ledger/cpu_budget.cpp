#include "cpu_budget.h"

#include <sched.h>

namespace aiengine {
namespace {

std::atomic<CpuBudget*> g_installed{nullptr};

}  // namespace

void CpuBudget::Begin() {
    mine_->store(CPU_BUSY);
    ledger_->busy.fetch_add(1);
}

void CpuBudget::End() {
    if ((mine_->load() & CPU_EXTRA) != 0) {
        ledger_->extras.fetch_sub(1);
    }
    ledger_->busy.fetch_sub(1);
    mine_->store(0);
}

uint32_t CpuBudget::Grant() {
    // The counts are shared with other processes: a dead worker's leftovers may make them low,
    // never make the busy count 0 for one that is busy itself.
    const int32_t busy = ledger_->busy.load();
    const uint32_t sharers = busy < 1 ? 1u : static_cast<uint32_t>(busy);
    const uint32_t share = cores_ / sharers;
    const int32_t remainder = share < 1 ? 0 : static_cast<int32_t>(cores_ % sharers);
    const uint32_t word = mine_->load();
    bool holds = (word & CPU_EXTRA) != 0;
    if (holds && ledger_->extras.load() > remainder) {
        ledger_->extras.fetch_sub(1);  // more holders than the remainder now: this one gives its back
        mine_->fetch_and(~CPU_EXTRA);
        holds = false;
    } else if (!holds && remainder > 0 && (word & CPU_BUSY) != 0) {
        mine_->fetch_or(CPU_EXTRA);
        int32_t handed = ledger_->extras.load();
        while (handed < remainder && !ledger_->extras.compare_exchange_weak(handed, handed + 1)) {
        }
        holds = handed < remainder;
        if (!holds) {
            mine_->fetch_and(~CPU_EXTRA);
        }
    }
    return (share < 1 ? 1u : share) + (holds ? 1u : 0u);
}

uint32_t CpuBudget::ServiceCores(uint32_t requested) {
    if (requested != 0) {
        return requested;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count < 1 ? 1u : static_cast<uint32_t>(count);
}

void CpuBudget::Install(CpuBudget* budget) {
    g_installed.store(budget);
}

CpuBudget* CpuBudget::Installed() {
    return g_installed.load();
}

}  // namespace aiengine
