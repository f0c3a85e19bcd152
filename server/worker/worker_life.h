/*
 * The steps of a worker's life before it serves, each a unit of its own so that a test can take
 * them as the worker does: the sandbox (with the page-fault guard opened before it), the hand-over
 * of one connection from the broker, and the mapping of the regions that come with it.
 */
#ifndef AIENGINE_WORKER_LIFE_H
#define AIENGINE_WORKER_LIFE_H

#include <cstdint>

#include "ledger_regions.h"
#include "sandbox.h"
#include "scoped_mapping.h"
#include "server_settings.h"
#include "worker_link.h"

namespace aiengine {

// Opens the guard over the client files the worker will map (before the filter could refuse it;
// where it cannot be had the worker serves unguarded, which the broker said at its start), then
// enters the engines' sandbox over the plugin, model and cascade directories of `settings`. Call
// it before any thread exists. False (logged) when the sandbox cannot be entered.
bool EnterWorkerSandbox(const ServerSettings& settings, SandboxReport& report);

// One connection handed over, with the descriptors that came with it.
struct HandOver {
    Handover handover;
    ReceivedFiles files;
};

// Takes one hand-over on `control`; false when the broker went, or sent nothing we can serve.
bool TakeHandOver(int control, HandOver& taken);

// The worker's mappings of the regions that came with a hand-over.
class WorkerRegions {
public:
    // Maps the regions of `taken` and closes their descriptors; false when one is not what it must
    // be, or the hand-over names a uid's part the service's region lacks.
    bool Map(HandOver& taken);

    WorkerRegion& Worker() const { return LedgerRegions::Worker(worker_); }
    ClientProcessRegion& ClientProcess() const { return LedgerRegions::ClientProcess(clientProcess_); }
    ServiceRegion& Service() const { return LedgerRegions::Service(service_); }

private:
    vuna::ScopedMapping worker_;
    vuna::ScopedMapping clientProcess_;
    vuna::ScopedMapping service_;
};

}  // namespace aiengine

#endif
