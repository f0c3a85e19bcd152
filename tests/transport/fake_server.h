// Fake servers for tests of the socket transport: a listener on <dir>/aiengine_server.sock in this
// process that hands every message of its one connection to a scripted handler, and the helpers
// such a handler answers with.
#ifndef VUNA_TEST_FAKE_SERVER_H
#define VUNA_TEST_FAKE_SERVER_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "ai_hidl_request_client.h"
#include "dedicated_serializer.h"
#include "engine_contract.h"
#include "serialize_util.h"
#include "temp_dir.h"
#include "unique_fd.h"
#include "wire_channel.h"

namespace vuna::rpc {

using wire::WireChannel;
using wire::WireMessage;
using wire::WireMessageType;
using wire::WireStatus;

// A memfd holding `bytes`, sealed against shrinking unless told otherwise.
inline UniqueFd SealedFile(const std::string& bytes, bool seal = true) {
    UniqueFd fd(memfd_create("reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    static_cast<void>(pwrite(fd.Get(), bytes.data(), bytes.size(), 0));
    if (seal) {
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
    }
    return fd;
}

// Listens on <dir>/aiengine_server.sock and hands every message of its one connection to `handler`,
// but for cancels (which a call that timed out sends): those are only counted, unless `seeCancels`.
class FakeServer {
public:
    using Handler = std::function<void(int socket, WireMessage& message)>;

    FakeServer(const std::string& dir, Handler handler, bool seeCancels = false)
        : handler_(std::move(handler)), seeCancels_(seeCancels) {
        listener_.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir + "/aiengine_server.sock";
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        unlink(path.c_str());  // an earlier fake's socket file
        bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener_.Get(), 4);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        shutdown(listener_.Get(), SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connection_.Valid()) {
                shutdown(connection_.Get(), SHUT_RDWR);
            }
        }
        thread_.join();
    }
    // Waits until the client has closed its end (true) or `ms` passed.
    bool WaitClosed(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closed_; });
    }
    // Waits until the connection is accepted (its descriptor exists in this process).
    bool WaitConnected() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return connection_.Valid(); });
    }
    // Waits until `count` messages have been handled and everything they held is closed.
    bool WaitHandled(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return handled_ >= count; });
    }
    // The sequences the cancels received so far named, in arrival order.
    std::vector<uint64_t> Cancels() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancels_;
    }
    void Hangup() {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdown(connection_.Get(), SHUT_RDWR);
    }

private:
    void Serve() {
        int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection_.Reset(fd);
            changed_.notify_all();
        }
        for (;;) {
            WireMessage message;
            if (WireChannel::Receive(fd, message, -1) != WireStatus::OK) {
                break;
            }
            const bool cancel = message.type == WireMessageType::CANCEL;
            const uint64_t sequence = message.sequence;
            if (!cancel || seeCancels_) {
                handler_(fd, message);
            }
            message = WireMessage{};
            std::lock_guard<std::mutex> lock(mutex_);
            if (cancel) {
                cancels_.push_back(sequence);
            }
            handled_ += !cancel || seeCancels_ ? 1 : 0;
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    Handler handler_;
    const bool seeCancels_;
    UniqueFd listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    UniqueFd connection_;
    bool closed_ = false;
    size_t handled_ = 0;
    std::vector<uint64_t> cancels_;
    std::thread thread_;
};

inline void Reply(int socket, uint64_t sequence, int32_t status, const std::vector<int>& fds = {},
                  const std::vector<uint32_t>& sizes = {}) {
    WireMessage reply;
    reply.type = WireMessageType::REPLY;
    reply.sequence = sequence;
    reply.status = status;
    reply.sizes = sizes;
    WireChannel::Send(socket, reply, fds, 1000);
}

// The item buffer of one event: the item "event" holding the encoded `event`.
inline std::string EventBytes(const Context& event) {
    std::vector<uint8_t> context(DedicatedSerializer::GetContextItemSize(event));
    DedicatedSerializer::WriteContextToBuffer(event, context.data(), static_cast<uint32_t>(context.size()));
    const std::vector<SerializeItem> items{
        {ITEM_EVENT, static_cast<uint32_t>(context.size()), context.data(), nullptr}};
    std::string bytes(SerializeUtil::CalcSerializeDataSize(items), '\0');
    SerializeUtil::SerializeToBuffer(items, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    return bytes;
}

// Sends an event whose file holds `bytes`, whatever they are.
inline void SendEventFile(int socket, uint64_t serviceId, const std::string& bytes, bool seal = true) {
    UniqueFd file = SealedFile(bytes, seal);
    WireMessage message;
    message.type = WireMessageType::EVENT;
    message.serviceId = serviceId;
    message.sizes = {static_cast<uint32_t>(bytes.size())};
    WireChannel::Send(socket, message, {file.Get()}, 1000);
}

inline void SendEvent(int socket, uint64_t serviceId, const Context& event, bool seal = true) {
    SendEventFile(socket, serviceId, EventBytes(event), seal);
}

struct RequestDeleter {
    void operator()(IRpcRequest* request) const { DestroyRpcRequest(request); }
};
using RequestPtr = std::unique_ptr<IRpcRequest, RequestDeleter>;

// A test of the transport against a FakeServer in a runtime directory of its own: while it runs,
// the transport's environment names that directory, the command deadline `timeoutMs` (null: the
// transport's default) and the default reply limit; afterwards all three are cleared.
class FakeServerTest : public ::testing::Test {
protected:
    explicit FakeServerTest(const char* timeoutMs = nullptr) : timeoutMs_(timeoutMs) {}
    void SetUp() override {
        setenv("AIENGINE_RUNTIME_DIR", dir_.Path().c_str(), 1);
        if (timeoutMs_ != nullptr) {
            setenv("AIENGINE_TIMEOUT_MS", timeoutMs_, 1);
        } else {
            unsetenv("AIENGINE_TIMEOUT_MS");
        }
        unsetenv("AIENGINE_MAX_REPLY_BYTES");
    }
    void TearDown() override {
        unsetenv("AIENGINE_RUNTIME_DIR");
        unsetenv("AIENGINE_TIMEOUT_MS");
        unsetenv("AIENGINE_MAX_REPLY_BYTES");
    }
    // A request object connected to `server`, once the server holds its end.
    RequestPtr Connect(FakeServer& server) {
        RequestPtr request(CreateRpcRequestWithServiceNameAndType("aiengine_server", 1));
        EXPECT_TRUE(request == nullptr || server.WaitConnected());
        return request;
    }

    test::TempDir dir_;

private:
    const char* timeoutMs_;
};

}  // namespace vuna::rpc

#endif
