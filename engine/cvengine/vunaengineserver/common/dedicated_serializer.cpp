/*
 * Carries item buffers through shared-memory files and wraps the Context codec in 0 or -1 results.
 * Sending sizes the items, creates and maps a file, encodes into it, unmaps it and passes the
 * descriptor on; receiving checks the handle, maps it and decodes. No state is kept between calls:
 * local owners release the mapping and, until success, the new descriptor.
 */
#include "dedicated_serializer.h"

#include <sys/stat.h>

#include "ashmem_allocator.h"
#include "context_codec.h"
#include "cv_log.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace vuna {

uint32_t DedicatedSerializer::GetContextItemSize(const Context& context) {
    return SaturatedSize(ContextCodec::Size(context.Values()));
}

int32_t DedicatedSerializer::WriteContextToBuffer(const Context& context, uint8_t* buffer,
                                                  uint32_t bufferSize) {
    const ContextCodecStatus status = ContextCodec::Write(context.Values(), buffer, bufferSize);
    // Only a refused copy is logged; other codec errors show just as -1.
    if (status.error == ContextCodecError::COPY_REFUSED) {
        CV_LOGE("WriteContextToBuffer::memcpy_s failed %d", status.copyResult);
    }
    return status.Ok() ? 0 : -1;
}

int32_t DedicatedSerializer::ReadContextFromBuffer(const uint8_t* buffer, uint32_t bufferSize,
                                                   Context& context) {
    return ContextCodec::Read(buffer, bufferSize, context.Values()) == ContextCodecError::NONE ? 0 : -1;
}

int32_t DedicatedSerializer::SerializeToHandle(const std::vector<SerializeItem>& items,
                                               rpc::RpcHandle& handle) {
    // An empty list still takes 4 bytes for the tail or header word counted by the size formula,
    // so the mapping length is not zero.
    const uint32_t size = SerializeUtil::CalcSerializeDataSize(items);
    UniqueFd fd(AshmemAllocator::CreateFd(size));
    // Only a copy of the number: `fd` still owns the descriptor and closes it on an early return,
    // so the later failure paths set handle.fd back to -1 lest the caller use or close a dead
    // number.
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
    // Ownership moves only after everything succeeded; from here the caller must close it, for
    // instance through CloseRpcHandles.
    handle.fd = fd.Release();
    return 0;
}

int32_t DedicatedSerializer::DeserializeFromHandle(const std::vector<DeserializeItem>& items,
                                                   const rpc::RpcHandle& handle) {
    // A mapping past the end of the file would fault on first touch, so the file must hold `size`.
    struct stat st {};
    // A longer file is accepted and only its first handle.size bytes are mapped: with size 20, a
    // file of 24 bytes passes and one of 16 is refused.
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
        // Same text as in SerializeToHandle; the function field of the log line tells the two
        // apart.
        CV_LOGE("serialize to buffer failed, %s", text.c_str());
        return -1;
    }
    return 0;
}

void DedicatedSerializer::CloseRpcHandles(std::vector<rpc::RpcHandle>& handles) {
    for (const rpc::RpcHandle& handle : handles) {
        AshmemAllocator::DestroyFd(handle.fd);
    }
    // Emptying the list keeps a second call from closing the same numbers again, when they may
    // already name other files.
    handles.clear();
}

}  // namespace vuna
