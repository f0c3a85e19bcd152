/*
 * Sending and receiving framed messages (wire_message.h) on a SOCK_SEQPACKET socket.
 *
 * Send never raises SIGPIPE and never blocks past its deadline. Receive takes descriptors with
 * MSG_CMSG_CLOEXEC and puts every one into an owner before it checks anything, so a refused
 * message leaves no descriptor open. Neither logs: callers decide what a failure means.
 */
#ifndef VUNA_WIRE_CHANNEL_H
#define VUNA_WIRE_CHANNEL_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "borrowed_fd.h"
#include "wire_message.h"

namespace vuna::wire {

class WireChannel {
public:
    WireChannel() = delete;

    // Sends the header fields of `message` (its `sizes` and `fds` are ignored) with `handles`
    // attached, each descriptor announced with its size. timeoutMs < 0 waits without limit. The
    // descriptors stay the caller's.
    static WireStatus SendWithHandles(BorrowedFd socket, const WireMessage& message,
                                      const std::vector<WireHandle>& handles, int timeoutMs);
    // Sends `message` with `fds` attached, one per entry of message.sizes (BAD_HANDLES when the
    // counts differ), as SendWithHandles does.
    static WireStatus Send(BorrowedFd socket, const WireMessage& message, const std::vector<int>& fds,
                           int timeoutMs);
    // Receives one message into `message` (previous content replaced). timeoutMs < 0 waits
    // without limit; 0 only takes what is already there. When a record carrying our magic is
    // refused, message.sequence still holds its sequence so that the refusal can be answered.
    static WireStatus Receive(BorrowedFd socket, WireMessage& message, int timeoutMs);
    // True when the record at the head of `socket` carries our magic and version and is of type
    // `type`; the record is left where it is. Never waits: false when no record is there.
    static bool NextIs(BorrowedFd socket, WireMessageType type);
    // The uid of the process at the other end of a connected Unix socket, or false.
    static bool PeerUid(BorrowedFd socket, uid_t& uid);
};

}  // namespace vuna::wire

#endif
