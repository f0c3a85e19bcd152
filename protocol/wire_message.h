/*
 * One framed message of the aiengine socket protocol, shared by the transport and the server.
 *
 * Every message is one SOCK_SEQPACKET record: a 48-byte header, then `handleCount` 32-bit handle
 * sizes, and exactly `handleCount` descriptors in one SCM_RIGHTS control message. Words are in the
 * machine's native byte order (both ends run on one host) and read with memcpy at fixed offsets:
 *
 *   0  u32 magic        WIRE_MAGIC
 *   4  u16 version      WIRE_VERSION
 *   6  u16 type         WireMessageType
 *   8  u64 sequence     chosen by the client per request, echoed by its reply; in a cancel, the
 *                       request's; 0 in events
 *  16  u64 serviceId    events: the service that emitted it; otherwise 0
 *  24  i32 flags        requests: Execute's first argument
 *  28  i32 clientCode   requests: Execute's client code
 *  32  i32 command      requests: the command code
 *  36  i32 status       replies: the command's result (0 success)
 *  40  u32 handleCount  0 .. WIRE_MAX_HANDLES
 *  44  u32 reserved     0
 *  48  u32 size[handleCount]
 */
#ifndef VUNA_WIRE_MESSAGE_H
#define VUNA_WIRE_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "borrowed_fd.h"
#include "span_reader.h"
#include "unique_fd.h"

namespace vuna::wire {

constexpr uint32_t WIRE_MAGIC = 0x4155'4E56u;  // "VNUA" in little-endian memory order
constexpr uint16_t WIRE_VERSION = 1;
constexpr size_t WIRE_HEADER_SIZE = 48;
// Hard cap of descriptors per message at both ends (the kernel's own cap is 253).
constexpr uint32_t WIRE_MAX_HANDLES = 64;
constexpr size_t WIRE_MAX_MESSAGE_SIZE = WIRE_HEADER_SIZE + 4 * WIRE_MAX_HANDLES;

// The offsets of the header's words, as in the table above.
namespace offset {
constexpr size_t MAGIC = 0;
constexpr size_t VERSION = 4;
constexpr size_t TYPE = 6;
constexpr size_t SEQUENCE = 8;
constexpr size_t SERVICE_ID = 16;
constexpr size_t FLAGS = 24;
constexpr size_t CLIENT_CODE = 28;
constexpr size_t COMMAND = 32;
constexpr size_t STATUS = 36;
constexpr size_t HANDLE_COUNT = 40;
constexpr size_t RESERVED = 44;
}  // namespace offset

// The descriptor count announced by a header of which the first `length` bytes were peeked at
// `prefix`; 0 when they end before the count. Nothing else of the header is judged.
inline uint32_t PeekedHandleCount(const uint8_t* prefix, size_t length) {
    SpanReader reader(prefix, length);
    uint32_t count = 0;
    return reader.Skip(offset::HANDLE_COUNT) && reader.Word(count) ? count : 0;
}

enum class WireMessageType : uint16_t {
    REQUEST = 1,
    REPLY = 2,
    EVENT = 3,
    // Client to server, no descriptors, never answered: the caller of the request `sequence` has
    // given up waiting (its deadline passed), so the engine running it may stop. A server that
    // predates it refuses the record as any unknown type, with a reply of status 2 that the
    // client discards as it discards every reply nobody waits for.
    CANCEL = 4,
};

// One descriptor of a message with the size its record announces for it, as one value. It borrows
// the descriptor: from a sender, which keeps it, or from the received message, which owns it.
struct WireHandle {
    BorrowedFd fd = -1;
    uint32_t size = 0;
};

// The header fields and the descriptors of one message. Received descriptors are owned here from
// the moment they arrive, so dropping a message closes them.
struct WireMessage {
    WireMessageType type = WireMessageType::REQUEST;
    uint64_t sequence = 0;
    uint64_t serviceId = 0;
    int32_t flags = 0;
    int32_t clientCode = 0;
    int32_t command = 0;
    int32_t status = 0;
    std::vector<uint32_t> sizes;  // one per descriptor
    std::vector<UniqueFd> fds;    // received messages only; sending takes handles

    // The descriptors received, each with its size: a message that was received whole holds as many
    // sizes as descriptors. The handle at `i` (below the count) borrows from the message.
    size_t HandleCount() const { return fds.size() < sizes.size() ? fds.size() : sizes.size(); }
    WireHandle Handle(size_t i) const { return WireHandle{fds[i], sizes[i]}; }
};

enum class WireStatus {
    OK,
    CLOSED,     // the peer is gone (end of stream, reset, broken pipe)
    AGAIN,      // nothing to read, or no room to write, before the deadline
    IO_ERROR,   // any other failure of the socket
    TRUNCATED,  // record or control data did not fit
    BAD_MAGIC,
    BAD_VERSION,
    BAD_TYPE,
    BAD_LENGTH,   // record length disagrees with the header
    BAD_HANDLES,  // descriptor count disagrees with the header, or exceeds the cap
};

const char* WireStatusText(WireStatus status);

}  // namespace vuna::wire

#endif
