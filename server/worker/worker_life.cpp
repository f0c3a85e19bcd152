/*
 * Each step returns false on failure so the caller can leave, and descriptors stay in the HandOver
 * until every region has been mapped and checked.
 */
#include "worker_life.h"

#include "page_fault_guard.h"

namespace aiengine {

bool EnterWorkerSandbox(const ServerSettings& settings, SandboxReport& report) {
    static_cast<void>(PageFaultGuard::Open());
    return EnterSandbox({settings.pluginDir, settings.modelDir, settings.cascadeDir}, report);
}

bool TakeHandOver(int control, HandOver& taken) {
    return WorkerLink::Receive(control, taken.handover, taken.files);
}

bool WorkerRegions::Map(HandOver& taken) {
    uint32_t uidSlots = 0;
    // The order matters: MapService fills uidSlots before the last test reads it, so with 4 slots
    // uidSlot 3 passes and 4 fails.
    if (!LedgerRegions::MapWorker(taken.files.workerRegion.Get(), worker_) ||
        !LedgerRegions::MapClientProcess(taken.files.clientProcessRegion.Get(), clientProcess_) ||
        !LedgerRegions::MapService(taken.files.serviceRegion.Get(), service_, uidSlots) ||
        taken.handover.uidSlot >= uidSlots) {
        return false;
    }
    // A mapping outlives its descriptor, so these can close now; the connection's descriptor stays
    // in taken for serving.
    taken.files.workerRegion.Reset();
    taken.files.clientProcessRegion.Reset();
    taken.files.serviceRegion.Reset();
    return true;
}

}  // namespace aiengine
