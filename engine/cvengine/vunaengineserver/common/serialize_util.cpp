/*
 * Adapts ItemBuffer to 32-bit sizes and string results, where an empty string means success.
 */
#include "serialize_util.h"

namespace vuna {

uint32_t SerializeUtil::CalcSerializeDataSize(const std::vector<SerializeItem>& items) {
    // One item of 10 bytes gives 4 + (4 + 10) = 18.
    return SaturatedSize(ItemBuffer::Size(items));
}

std::string SerializeUtil::SerializeToBuffer(const std::vector<SerializeItem>& items, uint8_t* buffer,
                                             uint32_t bufferSize) {
    const ItemBufferStatus status = ItemBuffer::Write(items, buffer, bufferSize);
    // The failure text is built only on failure, from the status and the same items, so `items`
    // must be the list that was written.
    return status.Ok() ? std::string() : ItemBuffer::Text(status, items, bufferSize);
}

std::string SerializeUtil::DeserializeFromBuffer(const std::vector<DeserializeItem>& items,
                                                 const uint8_t* buffer, uint32_t bufferSize) {
    const ItemBufferStatus status = ItemBuffer::Read(items, buffer, bufferSize);
    return status.Ok() ? std::string() : ItemBuffer::Text(status, items);
}

}  // namespace vuna
