/*
 * Passes one accepted connection to a worker as a single socket message: the bytes of a Handover
 * with four descriptors as ancillary data. Nothing in the message labels the descriptors, so the
 * array in Send and the initializer in Receive must keep the same order.
 */
#include "worker_link.h"

#include <sys/socket.h>

#include <vector>

#include "eintr.h"
#include "scm_rights.h"

namespace aiengine {
namespace {

constexpr size_t HANDOVER_FDS = 4;

}  // namespace

bool WorkerLink::Send(int control, const Handover& handover, const SentFiles& files) {
    const int fds[HANDOVER_FDS] = {files.connection.Get(), files.workerRegion.Get(),
                                   files.clientProcessRegion.Get(), files.serviceRegion.Get()};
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
    // A closed peer (0), an error (-1) and a short record all fail the size test; the flags show a
    // record or control data that was cut. On refusal both outputs keep their values and the
    // adopted descriptors go with the vector.
    if (got != static_cast<ssize_t>(sizeof(received)) ||
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fds.size() < HANDOVER_FDS) {
        return false;
    }
    handover = received;
    files = ReceivedFiles{std::move(fds[0]), std::move(fds[1]), std::move(fds[2]), std::move(fds[3])};
    return true;
}

}  // namespace aiengine
