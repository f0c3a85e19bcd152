#include "worker_link.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "eintr.h"
#include "scm_rights.h"
#include "server_log.h"

namespace aiengine {
namespace {

constexpr size_t HANDOVER_FDS = 4;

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

}  // namespace

bool WorkerLink::Send(int control, const Handover& handover, const SentFiles& files) {
    const int fds[HANDOVER_FDS] = {files.connection.Get(), files.region.Get(), files.share.Get(),
                                   files.ledger.Get()};
    const ssize_t sent = vuna::SendWithDescriptors<HANDOVER_FDS>(control, &handover, sizeof(handover), fds,
                                                                 HANDOVER_FDS, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(sizeof(handover));
}

bool WorkerLink::Receive(int control, Handover& handover, ReceivedFiles& files) {
    Handover received;
    iovec iov{&received, sizeof(received)};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * HANDOVER_FDS)] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
    const ssize_t got = vuna::RetryOnEintr([&] { return recvmsg(control, &message, MSG_CMSG_CLOEXEC); });
    // Whatever descriptors came are owned before anything is judged.
    std::vector<vuna::UniqueFd> fds;
    if (got > 0) {
        static_cast<void>(vuna::AdoptDescriptors(message, fds));
    }
    if (got != static_cast<ssize_t>(sizeof(received)) ||
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fds.size() < HANDOVER_FDS) {
        return false;
    }
    handover = received;
    files = ReceivedFiles{std::move(fds[0]), std::move(fds[1]), std::move(fds[2]), std::move(fds[3])};
    return true;
}

bool WorkerLink::MakeWorkerRegion(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    if (!MakeRegion("aiengine-worker-stats", sizeof(WorkerRegion), fd, mapping)) {
        return false;
    }
    auto* region = new (mapping.Get()) WorkerRegion();
    ServerStats::Initialize(&region->stats);
    return true;
}

bool WorkerLink::MakeShare(vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    if (!MakeRegion("aiengine-client-share", sizeof(ClientProcessLedger), fd, mapping)) {
        return false;
    }
    new (mapping.Get()) ClientProcessLedger();
    return true;
}

namespace {

size_t LedgerBytes(uint32_t uidSlots) {
    static_assert(sizeof(ServiceLedger) % alignof(FileLedger) == 0, "the uids' ledgers follow aligned");
    return sizeof(ServiceLedger) + size_t{uidSlots} * sizeof(FileLedger);
}

}  // namespace

bool WorkerLink::MakeLedger(uint32_t uidSlots, vuna::UniqueFd& fd, vuna::ScopedMapping& mapping) {
    if (!MakeRegion("aiengine-service-ledger", LedgerBytes(uidSlots), fd, mapping)) {
        return false;
    }
    auto* ledger = new (mapping.Get()) ServiceLedger();
    for (uint32_t slot = 0; slot < uidSlots; ++slot) {
        new (&ledger->Uid(slot)) FileLedger();
    }
    return true;
}

bool WorkerLink::MapLedger(int fd, vuna::ScopedMapping& mapping, uint32_t& uidSlots) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof(ServiceLedger) ||
        (static_cast<uint64_t>(st.st_size) - sizeof(ServiceLedger)) % sizeof(FileLedger) != 0 ||
        (static_cast<uint64_t>(st.st_size) - sizeof(ServiceLedger)) / sizeof(FileLedger) > UINT32_MAX) {
        return false;
    }
    uidSlots = static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) - sizeof(ServiceLedger)) /
                                     sizeof(FileLedger));
    return MapRegion(fd, LedgerBytes(uidSlots), mapping);
}

bool WorkerLink::MapWorkerRegion(int fd, vuna::ScopedMapping& mapping) {
    return MapRegion(fd, sizeof(WorkerRegion), mapping);
}

bool WorkerLink::MapShare(int fd, vuna::ScopedMapping& mapping) {
    return MapRegion(fd, sizeof(ClientProcessLedger), mapping);
}

}  // namespace aiengine
