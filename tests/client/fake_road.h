// The client road as an application walks it: the copy of the client library that stands beside a
// fake transport is dlopen'ed and CreateEngineClient found with dlsym; the fake is reached through
// its control table. Also the byte builders the tests compare requests and replies with.
#ifndef VUNA_TEST_FAKE_ROAD_H
#define VUNA_TEST_FAKE_ROAD_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "fake_transport_control.h"
#include "rpc_request.h"

namespace vuna::test {

using CreateEngineClientFunc = void(const std::string&, const std::string&, std::shared_ptr<IEngineService>&);

inline std::string ClientPath(const std::string& root) {
    return root + "/libvuna_engine_client.so";
}
inline std::string TransportPath(const std::string& root) {
    return root + "/libai_hidl_request_client.so";
}

// CreateEngineClient of the client copy in `root`, or null. The library stays loaded.
inline CreateEngineClientFunc* LoadClient(const std::string& root) {
    void* handle = dlopen(ClientPath(root).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load " << ClientPath(root) << ": " << dlerror();
        return nullptr;
    }
    return reinterpret_cast<CreateEngineClientFunc*>(dlsym(handle, "CreateEngineClient"));
}

// The control table of the fake in `root`: the very instance the client copy there opens.
inline const FakeTransportControl* OpenFake(const std::string& root) {
    void* handle = dlopen(TransportPath(root).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ADD_FAILURE() << "cannot load " << TransportPath(root) << ": " << dlerror();
        return nullptr;
    }
    auto* control = reinterpret_cast<FakeTransportControlFunc>(dlsym(handle, "FakeTransport_Control"));
    return control != nullptr ? control() : nullptr;
}

inline bool IsLoaded(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// ---- bytes ----

inline std::string U32Bytes(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}
inline std::string U64Bytes(uint64_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 8);
}

// An item buffer: per item its 32-bit length and bytes, then the tail 123456.
inline std::string ItemBuffer(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += U32Bytes(static_cast<uint32_t>(item.size())) + item;
    }
    return out + U32Bytes(123456);
}

// A Context encoding of the entries, taken in the order given.
inline std::string ContextBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = U32Bytes(static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        out += U32Bytes(static_cast<uint32_t>(entry.first.size())) + entry.first;
        out += U32Bytes(static_cast<uint32_t>(entry.second.size())) + entry.second;
    }
    return out;
}

// ---- the fake's records ----

inline std::string RequestBytes(const FakeTransportControl* fake, uint32_t index) {
    uint32_t length = 0;
    const uint8_t* bytes = fake->requestBytes(index, &length);
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), length);
}

inline std::vector<std::string> RequestItems(const FakeTransportControl* fake, uint32_t index) {
    FakeExecuteRecord record{};
    std::vector<std::string> items;
    if (fake->execute(index, &record) != 0) {
        return items;
    }
    for (int32_t i = 0; i < record.itemCount; ++i) {
        uint32_t length = 0;
        const uint8_t* bytes = fake->item(index, static_cast<uint32_t>(i), &length);
        items.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    return items;
}

inline FakeExecuteRecord ExecuteAt(const FakeTransportControl* fake, uint32_t index) {
    FakeExecuteRecord record{};
    EXPECT_EQ(fake->execute(index, &record), 0) << "no Execute #" << index;
    return record;
}

inline std::vector<int32_t> Commands(const FakeTransportControl* fake) {
    std::vector<int32_t> commands;
    for (uint32_t i = 0; i < fake->executeCount(); ++i) {
        commands.push_back(ExecuteAt(fake, i).command);
    }
    return commands;
}

// Queues one answer whose reply handles carry the given item buffers (each handle claiming its
// file's length).
inline void QueueAnswer(const FakeTransportControl* fake, int32_t result,
                        const std::vector<std::string>& replies) {
    std::vector<FakeReplyFile> files;
    for (const std::string& reply : replies) {
        files.push_back({reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()),
                         static_cast<uint32_t>(reply.size())});
    }
    fake->queueExecute(result, files.data(), static_cast<uint32_t>(files.size()));
}

inline void QueueServiceId(const FakeTransportControl* fake, uint64_t id) {
    QueueAnswer(fake, 0, {ItemBuffer({U64Bytes(id)})});
}

// ---- tensors ----

// A tensor of the test's own over a memfd; GetHandle can be made to fail.
class MemfdTensor : public ITensor {
public:
    explicit MemfdTensor(uint32_t size, int32_t handleResult = 0)
        : fd_(memfd_create("test_tensor", MFD_CLOEXEC)), size_(size), handleResult_(handleResult) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(ftruncate(fd_, size), 0);
    }
    ~MemfdTensor() override { close(fd_); }
    MemfdTensor(const MemfdTensor&) = delete;
    MemfdTensor& operator=(const MemfdTensor&) = delete;

    void* Data() const override { return nullptr; }
    uint32_t Size() const override { return size_; }
    int32_t GetHandle(NativeHandle& handle) const override {
        if (handleResult_ == 0) {
            handle = NativeHandle{fd_, size_, 0};
        }
        return handleResult_;
    }
    int Fd() const { return fd_; }

private:
    int fd_;
    uint32_t size_;
    int32_t handleResult_;
};

}  // namespace vuna::test

#endif
