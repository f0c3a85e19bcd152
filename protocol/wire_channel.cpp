/*
 * Sends and receives single records of the wire protocol, with their descriptors, over a socket
 * that the caller lends for the call. On the way out a record is encoded into a stack buffer and
 * sent in one non-blocking call, with a poll whenever the socket has no room. On the way in the
 * descriptors are adopted first, then the transport flags are judged, then the header is decoded,
 * and the caller's message is replaced only by a sound record. No state is kept between calls, and
 * every timeout is one deadline measured from the start of the call.
 */
#include "wire_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "byte_coding.h"
#include "eintr.h"
#include "scm_rights.h"
#include "span_reader.h"

namespace vuna::wire {
namespace {

// EncodeHeader puts the handle sizes at WIRE_HEADER_SIZE, while DecodeHeader takes whatever
// follows the reserved word as the sizes. The two agree only while the header ends exactly there.
static_assert(offset::RESERVED + sizeof(uint32_t) == WIRE_HEADER_SIZE,
              "the header ends with its reserved word");
// Room for one control message with WIRE_MAX_HANDLES descriptors, its header and alignment
// included. When descriptors do not fit, the kernel sets MSG_CTRUNC and ReceiveOnce answers
// TRUNCATED.
constexpr size_t CONTROL_SIZE = CMSG_SPACE(sizeof(int) * WIRE_MAX_HANDLES);

// The one place where errno becomes a status.
WireStatus FromErrno(int error) {
    // AGAIN is the one status that makes the send and receive loops wait and try again, so no
    // lasting error may map to it.
    if (error == EAGAIN || error == EWOULDBLOCK) {
        return WireStatus::AGAIN;
    }
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
        return WireStatus::CLOSED;
    }
    return WireStatus::IO_ERROR;
}

// Waits until `socket` is ready for `events`; the deadline is measured from `start`.
WireStatus WaitReady(vuna::BorrowedFd socket, short events, int timeoutMs,
                     std::chrono::steady_clock::time_point start) {
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            // With a limit of 100 ms and 30 ms elapsed, 70 remain; from 100 ms on the result is 0
            // and poll only looks once. Comparing before the cast keeps a long elapsed time from
            // being narrowed to int.
            remaining = elapsed.count() >= timeoutMs ? 0 : timeoutMs - static_cast<int>(elapsed.count());
        }
        pollfd pfd{socket.Get(), events, 0};
        int n = poll(&pfd, 1, remaining);
        if (n > 0) {
            return WireStatus::OK;  // ready, or an error/hang-up that the next call reports
        }
        if (n == 0) {
            return WireStatus::AGAIN;
        }
        // After a signal the loop works out the remaining time afresh, so repeated signals cannot
        // stretch the deadline.
        if (errno != EINTR) {
            return WireStatus::IO_ERROR;
        }
    }
}

// The count and the sizes come from `handles`; `message.sizes` and `message.fds` are not
// consulted. The caller must have limited the number of handles to what `buffer` holds: three
// handles take the header plus 12 bytes.
size_t EncodeHeader(const WireMessage& message, const std::vector<WireHandle>& handles, uint8_t* buffer) {
    const auto count = static_cast<uint32_t>(handles.size());
    Store<uint32_t>(buffer + offset::MAGIC, WIRE_MAGIC);
    Store<uint16_t>(buffer + offset::VERSION, WIRE_VERSION);
    Store<uint16_t>(buffer + offset::TYPE, static_cast<uint16_t>(message.type));
    Store<uint64_t>(buffer + offset::SEQUENCE, message.sequence);
    Store<uint64_t>(buffer + offset::SERVICE_ID, message.serviceId);
    Store<int32_t>(buffer + offset::FLAGS, message.flags);
    Store<int32_t>(buffer + offset::CLIENT_CODE, message.clientCode);
    Store<int32_t>(buffer + offset::COMMAND, message.command);
    Store<int32_t>(buffer + offset::STATUS, message.status);
    Store<uint32_t>(buffer + offset::HANDLE_COUNT, count);
    Store<uint32_t>(buffer + offset::RESERVED, 0);
    for (uint32_t i = 0; i < count; ++i) {
        Store<uint32_t>(buffer + WIRE_HEADER_SIZE + 4 * i, handles[i].size);
    }
    return WIRE_HEADER_SIZE + 4 * static_cast<size_t>(count);
}

// The first three words of a header (all before the sequence), which say what kind of record it is.
bool ReadKind(SpanReader& reader, uint32_t& magic, uint16_t& version, uint16_t& type) {
    return reader.Read(magic) && reader.Read(version) && reader.Read(type);
}

// Lets a receiver answer a request it refuses: the sequence of anything that carries our magic.
void PeekSequence(const uint8_t* buffer, size_t length, WireMessage& message) {
    // Version and type are read only to get past them, so a record of an unsupported version still
    // yields its sequence. If the record is too short or the magic differs, `message` stays as it
    // was.
    SpanReader reader(buffer, length);
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t type = 0;
    uint64_t sequence = 0;
    if (ReadKind(reader, magic, version, type) && magic == WIRE_MAGIC && reader.Read(sequence)) {
        message.sequence = sequence;
    }
}

bool KnownType(uint16_t type) {
    return type == static_cast<uint16_t>(WireMessageType::REQUEST) ||
           type == static_cast<uint16_t>(WireMessageType::REPLY) ||
           type == static_cast<uint16_t>(WireMessageType::EVENT) ||
           type == static_cast<uint16_t>(WireMessageType::CANCEL);
}

// Reads the header fields in their order on the wire (the offsets above) into a message of its
// own, which replaces `message` (keeping its descriptors) only when the whole record is sound.
WireStatus DecodeHeader(const uint8_t* buffer, size_t length, WireMessage& message) {
    SpanReader reader(buffer, length);
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t reserved = 0;
    WireMessage decoded;
    // The fields must be read in exactly this order, since the reader only moves forward. A record
    // shorter than the header is BAD_LENGTH, even when its magic is wrong too.
    if (!ReadKind(reader, magic, version, type) || !reader.Read(decoded.sequence) ||
        !reader.Read(decoded.serviceId) || !reader.Read(decoded.flags) || !reader.Read(decoded.clientCode) ||
        !reader.Read(decoded.command) || !reader.Read(decoded.status) || !reader.Read(count) ||
        !reader.Read(reserved)) {
        return WireStatus::BAD_LENGTH;
    }
    if (magic != WIRE_MAGIC) {
        return WireStatus::BAD_MAGIC;
    }
    if (version != WIRE_VERSION) {
        return WireStatus::BAD_VERSION;
    }
    if (!KnownType(type)) {
        return WireStatus::BAD_TYPE;
    }
    // The announced count must equal the number of descriptors that really arrived, otherwise
    // sizes and descriptors could not be paired by index. It also bounds the resize below.
    if (count > WIRE_MAX_HANDLES || count != message.fds.size()) {
        return WireStatus::BAD_HANDLES;
    }
    // The record must end with its last size: for a count of 2 exactly 8 bytes remain, and both
    // missing and surplus bytes are refused.
    if (reader.Remaining() != sizeof(uint32_t) * static_cast<uint64_t>(count)) {
        return WireStatus::BAD_LENGTH;
    }
    decoded.type = static_cast<WireMessageType>(type);
    decoded.sizes.resize(count);
    for (uint32_t& size : decoded.sizes) {
        static_cast<void>(reader.Read(size));  // the remainder holds exactly `count` words
    }
    // Moved across before the assignment, which would otherwise replace the adopted descriptors
    // with the empty list of `decoded`.
    decoded.fds = std::move(message.fds);
    message = std::move(decoded);
    return WireStatus::OK;
}

// Takes one record off the socket: blocking until one comes when `block`, otherwise AGAIN when
// none is there. An interrupted read is repeated.
WireStatus ReceiveOnce(vuna::BorrowedFd socket, WireMessage& message, bool block) {
    uint8_t buffer[WIRE_MAX_MESSAGE_SIZE];
    alignas(cmsghdr) unsigned char control[CONTROL_SIZE];
    // Close-on-exec is set as the descriptors arrive, which leaves no moment in which another
    // thread's fork and exec could inherit them.
    const int flags = MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT);
    iovec iov{buffer, sizeof(buffer)};
    msghdr msg{};
    const ssize_t n = RetryOnEintr([&] {
        // recvmsg writes its results into `msg`, the control length among them, so each attempt
        // starts from a fresh one that offers the full capacity.
        msg = msghdr{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        return recvmsg(socket.Get(), &msg, flags);
    });
    if (n < 0) {
        return FromErrno(errno);
    }
    // Own first, then judge.
    const bool onlyRights = vuna::AdoptDescriptors(msg, message.fds);
    PeekSequence(buffer, static_cast<size_t>(n), message);
    // Zero bytes mean the end of the connection only when no descriptor came along; an empty
    // record with descriptors goes on to the checks below and fails there.
    if (n == 0 && message.fds.empty()) {
        return WireStatus::CLOSED;
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        return WireStatus::TRUNCATED;
    }
    if (!onlyRights) {
        return WireStatus::BAD_HANDLES;
    }
    return DecodeHeader(buffer, static_cast<size_t>(n), message);
}

}  // namespace

const char* WireStatusText(WireStatus status) {
    // There is no default case, so a compiler can warn when a new status lacks a text; the final
    // return serves values outside the enumeration.
    switch (status) {
        case WireStatus::OK:
            return "ok";
        case WireStatus::CLOSED:
            return "connection closed";
        case WireStatus::AGAIN:
            return "timed out";
        case WireStatus::IO_ERROR:
            return "socket error";
        case WireStatus::TRUNCATED:
            return "message truncated";
        case WireStatus::BAD_MAGIC:
            return "bad magic";
        case WireStatus::BAD_VERSION:
            return "unsupported version";
        case WireStatus::BAD_TYPE:
            return "unknown message type";
        case WireStatus::BAD_LENGTH:
            return "bad message length";
        case WireStatus::BAD_HANDLES:
            return "bad descriptor count";
    }
    return "unknown";
}

WireStatus WireChannel::Send(vuna::BorrowedFd socket, const WireMessage& message, const std::vector<int>& fds,
                             int timeoutMs) {
    // Equal lengths make the indexing below valid. The descriptors sent are those in `fds`, not
    // `message.fds`.
    if (message.sizes.size() > WIRE_MAX_HANDLES || fds.size() != message.sizes.size()) {
        return WireStatus::BAD_HANDLES;
    }
    std::vector<WireHandle> handles;
    for (size_t i = 0; i < fds.size(); ++i) {
        handles.push_back(WireHandle{fds[i], message.sizes[i]});
    }
    return SendWithHandles(socket, message, handles, timeoutMs);
}

WireStatus WireChannel::SendWithHandles(vuna::BorrowedFd socket, const WireMessage& message,
                                        const std::vector<WireHandle>& handles, int timeoutMs) {
    if (handles.size() > WIRE_MAX_HANDLES) {
        return WireStatus::BAD_HANDLES;
    }
    uint8_t buffer[WIRE_MAX_MESSAGE_SIZE];
    const size_t length = EncodeHeader(message, handles, buffer);
    int fds[WIRE_MAX_HANDLES];
    for (size_t i = 0; i < handles.size(); ++i) {
        fds[i] = handles[i].fd.Get();
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // MSG_DONTWAIT turns a full socket into AGAIN, so that the waiting happens in WaitReady
        // under the deadline. MSG_NOSIGNAL makes a vanished peer show up as CLOSED instead of
        // raising SIGPIPE.
        const ssize_t n = SendWithDescriptors<WIRE_MAX_HANDLES>(socket.Get(), buffer, length, fds,
                                                                handles.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // A partial send is not resumed, because the receiver takes each read for a whole
            // record.
            return static_cast<size_t>(n) == length ? WireStatus::OK : WireStatus::IO_ERROR;
        }
        WireStatus status = FromErrno(errno);
        if (status != WireStatus::AGAIN) {
            return status;
        }
        // Readiness is no promise, as another sender may use up the room first; the next round
        // then waits again against the same `start`.
        status = WaitReady(socket, POLLOUT, timeoutMs, start);
        if (status != WireStatus::OK) {
            return status;
        }
    }
}

WireStatus WireChannel::Receive(vuna::BorrowedFd socket, WireMessage& message, int timeoutMs) {
    // Drops what an earlier record left, so that after a failure the caller does not take an old
    // sequence or old descriptors for new ones.
    message = WireMessage{};
    const auto start = std::chrono::steady_clock::now();
    // Without a limit the read itself blocks. With one, the wait comes first: a receiver with a
    // deadline usually waits, and a non-blocking read before it would only fail with EAGAIN.
    bool waitFirst = timeoutMs > 0;
    for (;;) {
        if (waitFirst) {
            const WireStatus ready = WaitReady(socket, POLLIN, timeoutMs, start);
            if (ready != WireStatus::OK) {
                return ready;
            }
        }
        const WireStatus status = ReceiveOnce(socket, message, timeoutMs < 0);
        // A timeout of 0 is a single attempt, and its AGAIN means that nothing was waiting.
        if (status != WireStatus::AGAIN || timeoutMs == 0) {
            return status;
        }
        waitFirst = true;  // another reader took the record, or the socket is non-blocking
    }
}

bool WireChannel::NextIs(vuna::BorrowedFd socket, WireMessageType type) {
    uint8_t header[WIRE_HEADER_SIZE];
    const ssize_t n =
        RetryOnEintr([&] { return recv(socket.Get(), header, sizeof(header), MSG_PEEK | MSG_DONTWAIT); });
    // An error, a closed connection or a record shorter than a header gives the reader no bytes,
    // so ReadKind fails and the answer is false. The peek leaves the record queued for Receive,
    // which still has to judge the rest of it.
    SpanReader reader(header, n == static_cast<ssize_t>(sizeof(header)) ? sizeof(header) : 0);
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t kind = 0;
    return ReadKind(reader, magic, version, kind) && magic == WIRE_MAGIC && version == WIRE_VERSION &&
           kind == static_cast<uint16_t>(type);
}

bool WireChannel::PeerUid(vuna::BorrowedFd socket, uid_t& uid) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    // For a connected Unix socket the kernel reports the credentials recorded when the connection
    // was made, not the peer's current ones. `uid` is written only on success.
    if (getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return false;
    }
    uid = cred.uid;
    return true;
}

}  // namespace vuna::wire
