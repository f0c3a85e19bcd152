/*
 * The bytes of client files a worker keeps mapped (its connection's kept tensor mappings) or has
 * in flight (the tensors of the command it runs): at most its own bound, and, with every other
 * worker's, at most the service's. A page faulted into a client's file through such a mapping is
 * charged to the service even when the client punched a hole into the file to make it so; these
 * bounds keep what the mappings can reach within the service's memory.
 *
 * The workers of one client uid together hold at most a bound of their own (half of the service's),
 * so that one uid holding all it can, in as many connections as it may have, leaves the rest to
 * the clients of other uids.
 *
 * The service's total lives in a FileLedger the broker shares with every worker, the uid's in one
 * it shares with the workers of that uid; each worker also notes what it holds in a word of its
 * own, which the broker takes off both totals when the worker ends, however it ends. Updates note the rise
 * first and take back the fall first, so a worker that dies in between leaves the total lower (looser) by one
 * command, never stuck above what is held.
 */
#ifndef AIENGINE_FILE_BUDGET_H
#define AIENGINE_FILE_BUDGET_H

#include <atomic>
#include <cstdint>

#include "ledger_parts.h"

namespace aiengine {

struct FileLedger {
    std::atomic<int64_t> total{0};  // bytes held by all workers together

    // What a worker that ended held (the value of its own word) is no longer held.
    void Forget(uint64_t held) { total.fetch_sub(static_cast<int64_t>(held)); }
};

// The client file ledgers' parts of the shared regions (ledger_parts.h): the service's total, each
// client uid's total, and each worker's word of what it holds of both.
struct FileLedgerParts : LedgerParts<FileLedgerParts> {
    struct Service {
        FileLedger files;
    };
    struct PerUid {
        FileLedger uidFiles;
        void Clear() { uidFiles.total.store(0); }
    };
    struct Worker {
        std::atomic<uint64_t> fileBytesHeld{0};
    };
    static void Forget(Worker& claims, Service& service, PerUid* uid, PerProcess*) {
        const uint64_t bytes = claims.fileBytesHeld.exchange(0);
        service.files.Forget(bytes);
        if (uid != nullptr) {
            uid->uidFiles.Forget(bytes);
        }
    }
};

class FileBudget {
public:
    // The bounds in bytes; the ledgers and `held` must outlive the budget. Without `uidLedger`
    // the uid's bound is not kept.
    FileBudget(uint64_t perWorker, uint64_t total, FileLedger* ledger, std::atomic<uint64_t>* held,
               uint64_t perUid = UINT64_MAX, FileLedger* uidLedger = nullptr)
        : perWorker_(perWorker),
          total_(total),
          perUid_(uidLedger != nullptr ? perUid : UINT64_MAX),
          ledger_(ledger),
          uidLedger_(uidLedger),
          held_(held) {}
    FileBudget(const FileBudget&) = delete;
    FileBudget& operator=(const FileBudget&) = delete;

    // A command about to map `inflight` bytes while `kept` bytes stay mapped from earlier ones:
    // true when every bound allows it (then it is held until Settle).
    bool Take(uint64_t inflight, uint64_t kept);
    // The command is done: `kept` bytes stay mapped.
    void Settle(uint64_t kept);

private:
    void Hold(uint64_t bytes);

    const uint64_t perWorker_;
    const uint64_t total_;
    const uint64_t perUid_;
    FileLedger* ledger_;
    FileLedger* uidLedger_;
    std::atomic<uint64_t>* held_;
    uint64_t holding_ = 0;
};

}  // namespace aiengine

#endif
