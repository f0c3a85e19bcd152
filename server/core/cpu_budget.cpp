#include "cpu_budget.h"

#include <sched.h>

namespace aiengine {
namespace {

std::atomic<CpuBudget*> g_installed{nullptr};

}  // namespace

void CpuBudget::Begin() {
    mine_->store(1);
    ledger_->busy.fetch_add(1);
}

void CpuBudget::End() {
    ledger_->busy.fetch_sub(1);
    mine_->store(0);
}

uint32_t CpuBudget::Grant() const {
    // The count is shared with other processes: a dead worker's leftovers may make it low, never 0
    // for one that is busy itself.
    const int32_t busy = ledger_->busy.load();
    const uint32_t sharers = busy < 1 ? 1u : static_cast<uint32_t>(busy);
    const uint32_t share = cores_ / sharers;
    return share < 1 ? 1u : share;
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
