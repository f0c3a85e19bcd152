/*
 * The regions of ledger_layout.h as memfds: the broker makes each (sealed against shrinking and
 * growing, so that neither side can resize it, with every part constructed) and hands its
 * descriptor to the workers that share it; a worker maps what it was handed after checking its
 * size. The broker maps its own and keeps them until the workers sharing them have ended.
 */
#ifndef AIENGINE_LEDGER_REGIONS_H
#define AIENGINE_LEDGER_REGIONS_H

#include <cstdint>

#include "ledger_layout.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace aiengine {

class LedgerRegions {
public:
    LedgerRegions() = delete;

    // A new worker's region, or a client process's: its sealed memfd and the broker's mapping of
    // it, constructed; false (logged) when none could be made.
    static bool MakeWorker(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping);
    static bool MakeClientProcess(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping);
    // The service's region with the parts of `uidSlots` client uids.
    static bool MakeService(uint32_t uidSlots, vuna::UniqueFd& fd, vuna::ScopedMapping& mapping);

    // The worker's mapping of such a region `fd`; false when `fd` is not one of that size.
    static bool MapWorker(int fd, vuna::ScopedMapping& mapping);
    static bool MapClientProcess(int fd, vuna::ScopedMapping& mapping);
    // The worker's mapping of the service's region `fd`, which holds `uidSlots` uids' parts.
    static bool MapService(int fd, vuna::ScopedMapping& mapping, uint32_t& uidSlots);

    // The region a mapping made or mapped above holds.
    static WorkerRegion& Worker(const vuna::ScopedMapping& mapping) {
        return *static_cast<WorkerRegion*>(mapping.Get());
    }
    static ClientProcessRegion& ClientProcess(const vuna::ScopedMapping& mapping) {
        return *static_cast<ClientProcessRegion*>(mapping.Get());
    }
    static ServiceRegion& Service(const vuna::ScopedMapping& mapping) {
        return *static_cast<ServiceRegion*>(mapping.Get());
    }
};

}  // namespace aiengine

#endif
