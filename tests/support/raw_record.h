// Builds and sends raw wire records, bypassing every encoder: for tests and fuzzers that play a peer
// speaking a malformed or hostile wire.
#ifndef VUNA_TEST_RAW_RECORD_H
#define VUNA_TEST_RAW_RECORD_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_coding.h"
#include "wire_message.h"

namespace vuna::test {

// A record header written field by field at the offsets of the framing (wire_message.h), followed
// by `handleCount` size words (from `sizes`, zero past its end). Every field may be set to a value
// no encoder writes: a wrong magic, a count that disagrees with the descriptors, any type.
struct RawWireHeader {
    uint32_t magic = wire::WIRE_MAGIC;
    uint16_t version = wire::WIRE_VERSION;
    uint16_t type = 1;  // a request
    uint64_t sequence = 0;
    uint64_t serviceId = 0;
    int32_t flags = 0;
    int32_t clientCode = 0;
    int32_t command = 0;
    int32_t status = 0;
    uint32_t handleCount = 0;
    std::vector<uint32_t> sizes;

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> bytes(wire::WIRE_HEADER_SIZE + 4 * static_cast<size_t>(handleCount), 0);
        uint8_t* at = bytes.data();
        Store<uint32_t>(at + 0, magic);
        Store<uint16_t>(at + 4, version);
        Store<uint16_t>(at + 6, type);
        Store<uint64_t>(at + 8, sequence);
        Store<uint64_t>(at + 16, serviceId);
        Store<int32_t>(at + 24, flags);
        Store<int32_t>(at + 28, clientCode);
        Store<int32_t>(at + 32, command);
        Store<int32_t>(at + 36, status);
        Store<uint32_t>(at + 40, handleCount);
        for (size_t i = 0; i < handleCount && i < sizes.size(); ++i) {
            Store<uint32_t>(at + wire::WIRE_HEADER_SIZE + 4 * i, sizes[i]);
        }
        return bytes;
    }
};

// One sendmsg of `size` bytes at `bytes` with `fdCount` descriptors as SCM_RIGHTS; returns what
// sendmsg returned. MSG_NOSIGNAL is always added to `flags`.
inline ssize_t SendRawRecord(int socket, const uint8_t* bytes, size_t size, const int* fds, size_t fdCount,
                             int flags = 0) {
    iovec iov{const_cast<uint8_t*>(bytes), size};
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fdCount));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fdCount > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
    }
    return sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
}

inline ssize_t SendRawRecord(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds,
                             int flags = 0) {
    return SendRawRecord(socket, bytes.data(), bytes.size(), fds.data(), fds.size(), flags);
}

}  // namespace vuna::test

#endif
