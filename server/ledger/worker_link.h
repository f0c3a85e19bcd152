/*
 * Between the broker (aiengine_server) and its worker processes (aiengine_worker): the control
 * socket a worker is started with, the hand-over of one accepted client connection over it, and
 * how a worker tells the broker why it ended (its exit status).
 *
 * The control socket is a SOCK_SEQPACKET socket pair; the worker's end is its descriptor
 * WORKER_CONTROL_FD, and it holds nothing else but its standard streams. A hand-over is one record
 * of a Handover with exactly four descriptors: the client's connection and the three regions the
 * worker's ledgers live in (ledger_regions.h): the worker's own, its client process's and the
 * service's, in which the hand-over names the place of the client's uid.
 */
#ifndef AIENGINE_WORKER_LINK_H
#define AIENGINE_WORKER_LINK_H

#include <sys/types.h>

#include <cstdint>

#include "borrowed_fd.h"
#include "sanitizer_build.h"
#include "unique_fd.h"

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

struct Handover {
    uint64_t connection = 0;  // the broker's number of the connection, for the log
    uint32_t uid = 0;         // of the client
    int32_t pid = 0;          // of the client, as the kernel gave it at connect
    uint32_t uidSlot = 0;     // where the part of the client's uid is in the service's region
};

// The descriptors of one hand-over, in the order they travel. The broker sends its own (borrowed:
// it keeps them), the worker receives owned ones.
template <typename Fd>
struct HandoverFiles {
    Fd connection;
    Fd workerRegion;
    Fd clientProcessRegion;
    Fd serviceRegion;
};
using SentFiles = HandoverFiles<vuna::BorrowedFd>;
using ReceivedFiles = HandoverFiles<vuna::UniqueFd>;

class WorkerLink {
public:
    WorkerLink() = delete;

    // Sends `handover` with `files` on `control`; false (errno set) when not all went.
    static bool Send(int control, const Handover& handover, const SentFiles& files);
    // Waits for one hand-over on `control`; false when the broker closed its end or sent anything
    // but one well-formed hand-over. Descriptors received are close-on-exec.
    static bool Receive(int control, Handover& handover, ReceivedFiles& files);
};

}  // namespace aiengine

#endif
