/*
 * What one client process (told apart by the SO_PEERCRED pid of its connections) may take of the
 * server at once: a number of commands running, and a number of descriptors in them. However many
 * connections a process opens, each served by a worker process of its own, at most `maxBusy` of
 * its commands run at a time, and messages whose descriptors together exceed `maxFds` are taken
 * one after the other (a message heavier than that runs alone), so other processes are served at
 * their usual pace while it floods the server.
 *
 * The counts live in a ClientProcessLedger, which the broker places in a page shared with every
 * worker of that client process; the workers take and give back turns on it lock-free, waiting on
 * a futex. A worker that dies holding a turn cannot give it back: what it holds is also written to
 * its own `held` word, which the broker gives back for it (ClientProcessLedger::GiveBack). A
 * worker that dies in the instant between taking a turn and noting it leaves that turn taken until
 * its client process has no connection left, when the ledger goes.
 */
#ifndef AIENGINE_CLIENT_PROCESS_QUOTA_H
#define AIENGINE_CLIENT_PROCESS_QUOTA_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ledger_parts.h"

namespace aiengine {

struct ClientProcessLedger {
    std::atomic<uint64_t> taken{0};       // commands running (low half), their descriptors (high half)
    std::atomic<uint32_t> generation{0};  // moves on every give-back: the futex waiters sleep on

    // Gives back `held` (a value of a worker's held word) and wakes one waiter; for the broker,
    // after the worker that held it died.
    void GiveBack(uint64_t held);
    void Wake(int waiters);
};

// The quota's parts of the shared regions (ledger_parts.h): the ledger in the client process's
// region, and each worker's word of the turn it holds.
struct ClientProcessQuotaParts : LedgerParts<ClientProcessQuotaParts> {
    struct PerProcess {
        ClientProcessLedger quota;
    };
    struct Worker {
        std::atomic<uint64_t> quotaHeld{0};
    };
    static void Forget(Worker& claims, Service&, PerUid*, PerProcess* process) {
        const uint64_t turn = claims.quotaHeld.exchange(0);
        if (process != nullptr) {
            process->quota.GiveBack(turn);
        }
    }
};

class ClientProcessQuota {
public:
    // A quota of its own, for one process.
    ClientProcessQuota(pid_t pid, uint32_t maxBusy, uint32_t maxFds);
    // A quota on `ledger`, which is shared with other processes; what this process holds is kept
    // in `held` (may be null). Both must outlive the quota.
    ClientProcessQuota(ClientProcessLedger* ledger, std::atomic<uint64_t>* held, uint32_t maxBusy,
                       uint32_t maxFds);
    ClientProcessQuota(const ClientProcessQuota&) = delete;
    ClientProcessQuota& operator=(const ClientProcessQuota&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits until one more command of this process, carrying `fds` descriptors, may run; false
    // when `giveUp` turns true first (asked on every WakeAll, and every 500 ms). Every true is
    // matched by one Release with the same count.
    bool Acquire(uint32_t fds, const std::function<bool()>& giveUp);
    void Release(uint32_t fds);
    // Makes every waiting Acquire ask its `giveUp` again (the server is stopping).
    void WakeAll();

private:
    const pid_t pid_ = 0;
    const uint32_t maxBusy_;
    const uint32_t maxFds_;
    std::unique_ptr<ClientProcessLedger> owned_;
    ClientProcessLedger* ledger_;
    std::atomic<uint64_t>* held_;
};

// Holds one Acquire of a quota until it goes.
class QuotaTurn {
public:
    QuotaTurn(ClientProcessQuota& quota, uint32_t fds) : quota_(quota), fds_(fds) {}
    ~QuotaTurn() { quota_.Release(fds_); }
    QuotaTurn(const QuotaTurn&) = delete;
    QuotaTurn& operator=(const QuotaTurn&) = delete;

private:
    ClientProcessQuota& quota_;
    const uint32_t fds_;
};

}  // namespace aiengine

#endif
