/*
 * The Context codec and the shared-memory handles that carry item buffers.
 *
 * The Context encoding is that of context_codec.h, which both ends share; the operations here are
 * the client library's, logging in its convention.
 *
 * Handles: SerializeToHandle writes an item buffer into a new anonymous file of exactly its size
 * and returns the descriptor in the handle; DeserializeFromHandle maps a reply handle and decodes
 * it; CloseRpcHandles closes every descriptor of a list. Failures return -1 and are logged.
 */
#ifndef VUNA_DEDICATED_SERIALIZER_H
#define VUNA_DEDICATED_SERIALIZER_H

#include <cstdint>
#include <vector>

#include "engine_service.h"
#include "rpc_request.h"
#include "serialize_util.h"

namespace vuna {

class DedicatedSerializer {
public:
    DedicatedSerializer() = delete;

    // Encoded size; saturates at 0xFFFFFFFF for a Context that does not fit in 32 bits.
    static uint32_t GetContextItemSize(const Context& context);
    // Encodes `context` into exactly `bufferSize` bytes. -1, with nothing written, unless the
    // encoded size equals `bufferSize`.
    static int32_t WriteContextToBuffer(const Context& context, uint8_t* buffer, uint32_t bufferSize);
    // Adds the encoded entries to `context` (insert or replace; other entries stay). -1 when the
    // encoding runs past `bufferSize`: entries completed before that stay added.
    static int32_t ReadContextFromBuffer(const uint8_t* buffer, uint32_t bufferSize, Context& context);

    // On success handle.fd is a new descriptor the caller owns and handle.size the buffer's size.
    // On failure handle.fd is -1 and no descriptor is left open.
    static int32_t SerializeToHandle(const std::vector<SerializeItem>& items, rpc::RpcHandle& handle);
    // Never closes or changes the handle. A handle whose fd < 1, whose size is 0, or whose file is
    // shorter than size is refused without mapping it.
    static int32_t DeserializeFromHandle(const std::vector<DeserializeItem>& items,
                                         const rpc::RpcHandle& handle);
    // Closes every descriptor >= 0 of the list, then empties it.
    static void CloseRpcHandles(std::vector<rpc::RpcHandle>& handles);
};

}  // namespace vuna

#endif
