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
    if (!WorkerLink::MapWorkerRegion(taken.files.region.Get(), region_) ||
        !WorkerLink::MapShare(taken.files.share.Get(), share_) ||
        !WorkerLink::MapLedger(taken.files.ledger.Get(), ledger_, uidSlots) ||
        taken.handover.uidSlot >= uidSlots) {
        return false;
    }
    taken.files.region.Reset();
    taken.files.share.Reset();
    taken.files.ledger.Reset();
    return true;
}

}  // namespace aiengine
