/*
 * Between the broker (aiengine_server) and its worker processes (aiengine_worker): the control
 * socket a worker is started with, the hand-over of one accepted client connection over it, the
 * shared statistics region, and how a worker tells the broker why it ended (its exit status).
 *
 * The control socket is a SOCK_SEQPACKET socket pair; the worker's end is its descriptor
 * WORKER_CONTROL_FD, and it holds nothing else but its standard streams. A hand-over is one record
 * of a Handover with exactly four descriptors: the client's connection, the worker's region (a
 * sealed memfd holding a WorkerRegion, see worker_words.h, which neither side can resize) and
 * the share of the client process (a sealed memfd holding a ClientProcessLedger, see client_process_quota.h)
 * and the service's ledger (a ServiceLedger: the client file bytes, see file_budget.h, and the busy workers
 * the cores are shared by, see cpu_budget.h, followed by one FileLedger for each client uid served at once,
 * as many as the connections the broker serves; the hand-over names the client's).
 */
#ifndef AIENGINE_WORKER_LINK_H
#define AIENGINE_WORKER_LINK_H

#include <sys/types.h>

#include <cstdint>

#include "borrowed_fd.h"
#include "client_process_quota.h"
#include "cpu_budget.h"
#include "file_budget.h"
#include "sanitizer_build.h"
#include "scoped_mapping.h"
#include "unique_fd.h"
#include "worker_words.h"

namespace aiengine {

constexpr int WORKER_CONTROL_FD = 3;
// A worker still running this long after its client hung up (or after its own connection ended)
// is killed by the broker, wherever it is stuck: in an engine, in a library's thread, in exit. A
// sanitizer build, slower and with a leak check on the way out, gets longer.
constexpr int WORKER_GONE_LIMIT_MS = SANITIZED ? 2000 : 200;
constexpr const char* WORKER_PROGRAM = "aiengine_worker";

// Exit statuses of a worker besides 0 (its client went, or it was told to stop, and everything
// was answered).
enum WorkerExit : int {
    WORKER_EXIT_SETUP = 1,      // could not set up: bad options, no broker, no connection
    WORKER_EXIT_BUSY_GONE = 3,  // an engine still ran after its client had gone
    WORKER_EXIT_MEMORY = 4,     // ran out of its memory budget
    WORKER_EXIT_SANDBOX = 5,    // could not enter the engines' sandbox: serves nobody
};

// What all workers share with each other through the broker; the ledgers of the client uids
// follow it in its region.
struct ServiceLedger {
    FileLedger files;
    CpuLedger cpu;

    // The ledger of the client file bytes the workers of the uid at `slot` hold.
    FileLedger& Uid(uint32_t slot) { return reinterpret_cast<FileLedger*>(this + 1)[slot]; }
};

struct Handover {
    uint64_t connection = 0;  // the broker's number of the connection, for the log
    uint32_t uid = 0;         // of the client
    int32_t pid = 0;          // of the client, as the kernel gave it at connect
    uint32_t uidSlot = 0;     // where the ledger of the client's uid is in the service's ledger
};

// The descriptors of one hand-over, in the order they travel: the client's connection, the
// worker's region, the share of the client process and the service's ledger. The broker sends
// its own (borrowed: it keeps them), the worker receives owned ones.
template <typename Fd>
struct HandoverFiles {
    Fd connection;
    Fd region;
    Fd share;
    Fd ledger;
};
using SentFiles = HandoverFiles<vuna::BorrowedFd>;
using ReceivedFiles = HandoverFiles<vuna::UniqueFd>;

class WorkerLink {
public:
    // Sends `handover` with `files` on `control`; false (errno set) when not all went.
    static bool Send(int control, const Handover& handover, const SentFiles& files);
    // Waits for one hand-over on `control`; false when the broker closed its end or sent anything
    // but one well-formed hand-over. Descriptors received are close-on-exec.
    static bool Receive(int control, Handover& handover, ReceivedFiles& files);

    // A new worker's region (a WorkerRegion) or share (a ClientProcessLedger): its sealed memfd and the
    // broker's mapping of it, constructed; false (logged) when none could be made.
    static bool MakeWorkerRegion(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping);
    static bool MakeShare(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping);
    // The service's ledger with `uidSlots` ledgers of client uids.
    static bool MakeLedger(uint32_t uidSlots, vuna::UniqueFd& fd, vuna::ScopedMapping& mapping);
    // The worker's mapping of such a region `fd`; false when `fd` is not one of that size.
    static bool MapWorkerRegion(int fd, vuna::ScopedMapping& mapping);
    static bool MapShare(int fd, vuna::ScopedMapping& mapping);
    // The worker's mapping of the service's ledger `fd`, which holds `uidSlots` uids' ledgers.
    static bool MapLedger(int fd, vuna::ScopedMapping& mapping, uint32_t& uidSlots);
};

}  // namespace aiengine

#endif
