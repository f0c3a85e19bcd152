#include "client_process_quota.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace aiengine {
namespace {

constexpr long WAIT_NS = 500L * 1000 * 1000;

uint64_t Turn(uint32_t fds) {
    return (static_cast<uint64_t>(fds) << 32) | 1u;
}

// Not FUTEX_PRIVATE_FLAG: the word may be shared with other processes.
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
    const timespec timeout{0, WAIT_NS};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

}  // namespace

void ClientProcessLedger::Wake(int waiters) {
    generation.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&generation), FUTEX_WAKE, waiters, nullptr, nullptr, 0);
}

void ClientProcessLedger::GiveBack(uint64_t held) {
    if (held != 0) {
        taken.fetch_sub(held);
        Wake(1);
    }
}

ClientProcessQuota::ClientProcessQuota(pid_t pid, uint32_t maxBusy, uint32_t maxFds)
    : pid_(pid),
      maxBusy_(maxBusy == 0 ? 1 : maxBusy),
      maxFds_(maxFds),
      owned_(new ClientProcessLedger()),
      ledger_(owned_.get()),
      held_(nullptr) {}

ClientProcessQuota::ClientProcessQuota(ClientProcessLedger* ledger, std::atomic<uint64_t>* held,
                                       uint32_t maxBusy, uint32_t maxFds)
    : maxBusy_(maxBusy == 0 ? 1 : maxBusy), maxFds_(maxFds), ledger_(ledger), held_(held) {}

bool ClientProcessQuota::Acquire(uint32_t fds, const std::function<bool()>& giveUp) {
    for (;;) {
        const uint32_t generation = ledger_->generation.load();
        uint64_t taken = ledger_->taken.load();
        for (;;) {
            const uint32_t busy = static_cast<uint32_t>(taken);
            const uint64_t used = taken >> 32;
            if (busy >= maxBusy_ || (busy > 0 && used + fds > maxFds_)) {
                break;
            }
            // What is held is noted after it was taken (and cleared before it is given back): a
            // worker that dies in between leaves a turn taken, but is never given back one twice.
            if (ledger_->taken.compare_exchange_weak(taken, taken + Turn(fds))) {
                if (held_ != nullptr) {
                    held_->store(Turn(fds));
                }
                if (busy + 1 < maxBusy_ && used + fds < maxFds_) {
                    ledger_->Wake(1);  // room for one more: pass the wake-up on, one waiter at a time
                }
                return true;
            }
        }
        if (giveUp()) {
            return false;
        }
        FutexWait(ledger_->generation, generation);  // WakeAll comes first when stopping
    }
}

void ClientProcessQuota::WakeAll() {
    ledger_->Wake(INT_MAX);
}

void ClientProcessQuota::Release(uint32_t fds) {
    if (held_ != nullptr) {
        held_->store(0);
    }
    ledger_->taken.fetch_sub(Turn(fds));
    // One waiter at a time, not all: a flooding process can have a worker waiting on every one of
    // its connections, and waking them all for every command would cost more than the commands.
    ledger_->Wake(1);
}

}  // namespace aiengine
