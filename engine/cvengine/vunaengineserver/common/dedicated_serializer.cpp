#include "dedicated_serializer.h"

#include <sys/stat.h>

#include "ashmem_allocator.h"
#include "byte_coding.h"
#include "cv_log.h"
#include "scoped_mapping.h"
#include "securec.h"
#include "unique_fd.h"

namespace vuna {
namespace {

constexpr uint64_t WORD = sizeof(uint32_t);

uint64_t EncodedSize(const Context& context) {
    uint64_t size = WORD;
    for (const auto& entry : context) {
        size += 2 * WORD + entry.first.size() + entry.second.size();
    }
    return size;
}

// Writes one length-prefixed string at `cursor`; `room` is the running capacity, which starts at
// the whole buffer size (the count word is not deducted), so it always exceeds the real room by 4.
// The result of the bounded copy: EOK, or the code it refused with (the length word is written).
int WriteString(const std::string& s, uint8_t*& cursor, uint64_t& room) {
    StoreU32(cursor, static_cast<uint32_t>(s.size()));
    cursor += WORD;
    room -= WORD;
    int ret = memcpy_s(cursor, room, s.data(), s.size());
    if (ret != EOK) {
        return ret;
    }
    cursor += s.size();
    room -= s.size();
    return EOK;
}

// Locates one length-prefixed string at `offset`; false when it reaches past `bufferSize`.
bool NextString(const uint8_t* buffer, uint32_t bufferSize, uint64_t& offset, const char*& data,
                uint32_t& length) {
    if (offset + WORD > bufferSize) {
        return false;
    }
    length = LoadU32(buffer + offset);  // read once: the buffer may be shared
    offset += WORD;
    if (offset + length > bufferSize) {
        return false;
    }
    data = reinterpret_cast<const char*>(buffer + offset);
    offset += length;
    return true;
}

}  // namespace

uint32_t DedicatedSerializer::GetContextItemSize(const Context& context) {
    uint64_t size = EncodedSize(context);
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

int32_t DedicatedSerializer::WriteContextToBuffer(const Context& context, uint8_t* buffer,
                                                  uint32_t bufferSize) {
    if (EncodedSize(context) != bufferSize || buffer == nullptr) {
        return -1;
    }
    StoreU32(buffer, static_cast<uint32_t>(context.Size()));
    uint8_t* cursor = buffer + WORD;
    uint64_t room = bufferSize;
    for (const auto& entry : context) {
        int ret = WriteString(entry.first, cursor, room);
        if (ret == EOK) {
            ret = WriteString(entry.second, cursor, room);
        }
        if (ret != EOK) {
            CV_LOGE("WriteContextToBuffer::memcpy_s failed %d", ret);
            return -1;
        }
    }
    return 0;
}

int32_t DedicatedSerializer::ReadContextFromBuffer(const uint8_t* buffer, uint32_t bufferSize,
                                                   Context& context) {
    if (buffer == nullptr || bufferSize < WORD) {
        return -1;
    }
    const uint32_t count = LoadU32(buffer);
    uint64_t offset = WORD;
    Context::Map& values = context.Values();
    for (uint32_t i = 0; i < count; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        uint32_t keyLength = 0;
        uint32_t valueLength = 0;
        if (!NextString(buffer, bufferSize, offset, key, keyLength) ||
            !NextString(buffer, bufferSize, offset, value, valueLength)) {
            return -1;
        }
        // Encodings hold their keys in ascending order, so the end is the right hint and each new
        // entry costs one comparison instead of a search; any other order still lands correctly.
        values.insert_or_assign(values.end(), std::string(key, keyLength), std::string(value, valueLength));
    }
    return 0;
}

int32_t DedicatedSerializer::SerializeToHandle(const std::vector<SerializeItem>& items,
                                               rpc::RpcHandle& handle) {
    const uint32_t size = SerializeUtil::CalcSerializeDataSize(items);
    UniqueFd fd(AshmemAllocator::CreateFd(size));
    handle.fd = fd.Get();
    if (!fd.Valid()) {
        CV_LOGE("AshmemAllocator::CreateFd failed");
        return -1;
    }
    handle.size = size;
    ScopedMapping mapping(AshmemAllocator::Mmap(fd.Get(), size), size);
    if (!mapping.Valid()) {
        CV_LOGE("AshmemAllocator::Mmap failed");
        handle.fd = -1;
        return -1;
    }
    std::string text = SerializeUtil::SerializeToBuffer(items, static_cast<uint8_t*>(mapping.Get()), size);
    mapping.Reset();  // unmapped whatever the write returned
    if (!text.empty()) {
        CV_LOGE("serialize to buffer failed, %s", text.c_str());
        handle.fd = -1;
        return -1;
    }
    handle.fd = fd.Release();
    return 0;
}

int32_t DedicatedSerializer::DeserializeFromHandle(const std::vector<DeserializeItem>& items,
                                                   const rpc::RpcHandle& handle) {
    // A mapping past the end of the file would fault on first touch, so the file must hold `size`.
    struct stat st {};
    if (handle.fd < 1 || handle.size == 0 || fstat(handle.fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < handle.size) {
        CV_LOGE("bad handle parameters");
        return -1;
    }
    ScopedMapping mapping(AshmemAllocator::Mmap(handle.fd, handle.size), handle.size);
    if (!mapping.Valid()) {
        CV_LOGE("AshmemAllocator::Mmap failed");
        return -1;
    }
    std::string text =
        SerializeUtil::DeserializeFromBuffer(items, static_cast<const uint8_t*>(mapping.Get()), handle.size);
    mapping.Reset();  // unmapped whatever the read returned
    if (!text.empty()) {
        CV_LOGE("serialize to buffer failed, %s", text.c_str());
        return -1;
    }
    return 0;
}

void DedicatedSerializer::CloseRpcHandles(std::vector<rpc::RpcHandle>& handles) {
    for (const rpc::RpcHandle& handle : handles) {
        AshmemAllocator::DestroyFd(handle.fd);
    }
    handles.clear();
}

}  // namespace vuna
