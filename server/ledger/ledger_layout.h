/*
 * The ledgers the broker and its workers share, and the regions composed of their parts
 * (ledger_parts.h says what each region holds). A ledger takes its place in every region by its
 * line in the list below; the order of the list is the order of the parts in each region and of
 * the give-backs.
 */
#ifndef AIENGINE_LEDGER_LAYOUT_H
#define AIENGINE_LEDGER_LAYOUT_H

#include "client_process_quota.h"
#include "cpu_budget.h"
#include "file_budget.h"
#include "ledger_parts.h"
#include "worker_counts.h"

namespace aiengine {

using Ledgers = LedgerLayout<FileLedgerParts,          // the client file bytes held
                             CpuLedgerParts,           // the busy workers the cores are shared by
                             ClientProcessQuotaParts,  // each client process's commands and descriptors
                             WorkerCountsParts>;       // each worker's statistics

using WorkerRegion = Ledgers::Worker;
using ClientProcessRegion = Ledgers::PerProcess;
using ServiceRegion = Ledgers::Service;
using UidPart = Ledgers::PerUid;

}  // namespace aiengine

#endif
