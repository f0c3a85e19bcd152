// A client that speaks the wire protocol directly, so tests can send what no real client would.
#ifndef VUNA_TEST_RAW_CLIENT_H
#define VUNA_TEST_RAW_CLIENT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dedicated_serializer.h"
#include "engine_contract.h"
#include "serialize_util.h"
#include "unique_fd.h"
#include "wire_channel.h"

namespace vuna::test {

// A memfd of `size` bytes filled with `fill`, optionally sealed against shrinking.
inline UniqueFd MakeMemfd(uint32_t size, uint8_t fill, bool sealShrink) {
    UniqueFd fd(memfd_create("test_tensor", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid() || ftruncate(fd.Get(), size) != 0) {
        return UniqueFd();
    }
    std::vector<uint8_t> bytes(size, fill);
    if (size > 0 && pwrite(fd.Get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
        return UniqueFd();
    }
    if (sealShrink && fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A request file holding the raw bytes `bytes` (not necessarily a valid item buffer).
inline UniqueFd MakeRawFile(const std::vector<uint8_t>& bytes) {
    UniqueFd fd(memfd_create("test_request", MFD_CLOEXEC));
    if (fd.Valid() && !bytes.empty()) {
        static_cast<void>(pwrite(fd.Get(), bytes.data(), bytes.size(), 0));
    }
    return fd;
}

// The item buffer of `items`, as bytes.
inline std::vector<uint8_t> ItemBytes(const std::vector<SerializeItem>& items) {
    std::vector<uint8_t> bytes(SerializeUtil::CalcSerializeDataSize(items));
    SerializeUtil::SerializeToBuffer(items, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

inline std::vector<uint8_t> ContextBytes(const Context& context) {
    std::vector<uint8_t> bytes(DedicatedSerializer::GetContextItemSize(context));
    DedicatedSerializer::WriteContextToBuffer(context, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A request as a connection hands it to its command handler: the request file of `bytes`, then a
// duplicate of each of `tensors` with its size.
inline wire::WireMessage RequestMessage(int32_t command, const std::vector<uint8_t>& bytes,
                                        const std::vector<int>& tensors = {},
                                        const std::vector<uint32_t>& sizes = {}) {
    wire::WireMessage request;
    request.type = wire::WireMessageType::REQUEST;
    request.command = command;
    request.fds.push_back(MakeRawFile(bytes));
    request.sizes.push_back(static_cast<uint32_t>(bytes.size()));
    for (size_t i = 0; i < tensors.size(); ++i) {
        request.fds.emplace_back(fcntl(tensors[i], F_DUPFD_CLOEXEC, 0));
        request.sizes.push_back(sizes[i]);
    }
    return request;
}

struct RawReply {
    wire::WireStatus wire = wire::WireStatus::IO_ERROR;
    int32_t status = -1;
    wire::WireMessage message;
};

class RawClient {
public:
    bool Connect(const std::string& path) {
        socket_.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        return socket_.Valid() &&
               connect(socket_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    // Speaks over `socket`, a connected end of a socket pair.
    void Adopt(UniqueFd socket) { socket_ = std::move(socket); }
    int Socket() const { return socket_.Get(); }
    void Close() { socket_.Reset(); }

    // Sends one request and returns its reply; events that arrive first are kept in Events().
    RawReply Call(int32_t command, const std::vector<int>& fds, const std::vector<uint32_t>& sizes,
                  int timeoutMs = 10000) {
        wire::WireMessage request;
        request.type = wire::WireMessageType::REQUEST;
        request.sequence = ++sequence_;
        request.clientCode = 123;
        request.command = command;
        request.sizes = sizes;
        RawReply reply;
        reply.wire = wire::WireChannel::Send(socket_.Get(), request, fds, timeoutMs);
        return reply.wire == wire::WireStatus::OK ? AwaitReply(request.sequence, timeoutMs)
                                                  : std::move(reply);
    }

    RawReply AwaitReply(uint64_t sequence, int timeoutMs) {
        RawReply reply;
        for (;;) {
            reply.wire = wire::WireChannel::Receive(socket_.Get(), reply.message, timeoutMs);
            if (reply.wire != wire::WireStatus::OK) {
                return reply;
            }
            if (reply.message.type == wire::WireMessageType::EVENT) {
                events_.push_back(std::move(reply.message));
                continue;
            }
            if (reply.message.sequence == sequence) {
                reply.status = reply.message.status;
                return reply;
            }
        }
    }

    // Sends an item list as the one request file of `command`.
    RawReply CallItems(int32_t command, const std::vector<SerializeItem>& items,
                       std::vector<int> extraFds = {}, std::vector<uint32_t> extraSizes = {}) {
        std::vector<uint8_t> bytes = ItemBytes(items);
        UniqueFd file = MakeRawFile(bytes);
        extraFds.insert(extraFds.begin(), file.Get());
        extraSizes.insert(extraSizes.begin(), static_cast<uint32_t>(bytes.size()));
        return Call(command, extraFds, extraSizes);
    }

    std::vector<wire::WireMessage>& Events() { return events_; }
    uint64_t NextSequence() const { return sequence_ + 1; }
    uint64_t TakeSequence() { return ++sequence_; }

private:
    UniqueFd socket_;
    uint64_t sequence_ = 0;
    std::vector<wire::WireMessage> events_;
};

// Reads the one item of a reply file: the 8-byte service id, or the Context of "outPara".
inline bool ReadReplyId(const RawReply& reply, uint64_t& id) {
    if (reply.message.fds.size() != 1) {
        return false;
    }
    rpc::RpcHandle handle{reply.message.fds[0].Get(), reply.message.sizes[0]};
    return DedicatedSerializer::DeserializeFromHandle({{ITEM_SERVICE_ID, 8, &id, nullptr}}, handle) == 0;
}

inline bool ReadReplyContext(const wire::WireMessage& message, const char* item, Context& context) {
    if (message.fds.size() != 1) {
        return false;
    }
    const SetDestFunc read = [&context](const uint8_t* src, uint32_t length) {
        return DedicatedSerializer::ReadContextFromBuffer(src, length, context);
    };
    rpc::RpcHandle handle{message.fds[0].Get(), message.sizes[0]};
    return DedicatedSerializer::DeserializeFromHandle({{item, ITEM_SIZE_ANY, nullptr, &read}}, handle) == 0;
}

}  // namespace vuna::test

#endif
