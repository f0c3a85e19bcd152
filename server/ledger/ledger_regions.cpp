#include "ledger_regions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "server_log.h"

namespace aiengine {
namespace {

bool MakeRegion(const char* name, size_t bytes, vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    vuna::UniqueFd file(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.Valid() || ftruncate(file.Get(), static_cast<off_t>(bytes)) != 0 ||
        fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        SERVER_LOGE("cannot make a shared region, errno %d", errno);
        return false;
    }
    vuna::ScopedMapping map = vuna::ScopedMapping::Map(file.Get(), bytes, PROT_READ | PROT_WRITE);
    if (!map.Valid()) {
        SERVER_LOGE("cannot map a shared region, errno %d", errno);
        return false;
    }
    fd = std::move(file);
    mapping = std::move(map);
    return true;
}

bool MapRegion(int fd, size_t bytes, vuna::ScopedMapping& mapping) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != bytes) {
        return false;
    }
    mapping = vuna::ScopedMapping::Map(vuna::BorrowedFd(fd), bytes, PROT_READ | PROT_WRITE);
    return mapping.Valid();
}

size_t ServiceBytes(uint32_t uidSlots) {
    return sizeof(ServiceRegion) + size_t{uidSlots} * sizeof(UidPart);
}

}  // namespace

bool LedgerRegions::MakeWorker(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    if (!MakeRegion("aiengine-worker-stats", sizeof(WorkerRegion), fd, mapping)) {
        return false;
    }
    new (mapping.Get()) WorkerRegion();
    return true;
}

bool LedgerRegions::MakeClientProcess(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    if (!MakeRegion("aiengine-client-share", sizeof(ClientProcessRegion), fd, mapping)) {
        return false;
    }
    new (mapping.Get()) ClientProcessRegion();
    return true;
}

bool LedgerRegions::MakeService(uint32_t uidSlots, vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    if (!MakeRegion("aiengine-service-ledger", ServiceBytes(uidSlots), fd, mapping)) {
        return false;
    }
    ServiceRegion* service = new (mapping.Get()) ServiceRegion();
    for (uint32_t slot = 0; slot < uidSlots; ++slot) {
        new (&service->Uid(slot)) UidPart();
    }
    return true;
}

bool LedgerRegions::MapWorker(int fd, vuna::ScopedMapping& mapping) {
    return MapRegion(fd, sizeof(WorkerRegion), mapping);
}

bool LedgerRegions::MapClientProcess(int fd, vuna::ScopedMapping& mapping) {
    return MapRegion(fd, sizeof(ClientProcessRegion), mapping);
}

bool LedgerRegions::MapService(int fd, vuna::ScopedMapping& mapping, uint32_t& uidSlots) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof(ServiceRegion)) {
        return false;
    }
    const uint64_t uidBytes = static_cast<uint64_t>(st.st_size) - sizeof(ServiceRegion);
    if (uidBytes % sizeof(UidPart) != 0 || uidBytes / sizeof(UidPart) > UINT32_MAX) {
        return false;
    }
    uidSlots = static_cast<uint32_t>(uidBytes / sizeof(UidPart));
    return MapRegion(fd, ServiceBytes(uidSlots), mapping);
}

}  // namespace aiengine
