/*
 * The client library's item buffer codec (the layout, the item records and the failure texts are
 * in item_buffer.h, which both ends share).
 *
 * Both directions return an empty string on success, otherwise the text of the first failure;
 * nothing is rolled back. A failed write leaves the earlier items and the failed item's length word
 * written and no tail; a failed read has already delivered every earlier item. Nothing is logged
 * here: the caller decides what a failure means.
 */
#ifndef VUNA_SERIALIZE_UTIL_H
#define VUNA_SERIALIZE_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "item_buffer.h"

namespace vuna {

class SerializeUtil {
public:
    SerializeUtil() = delete;

    // 4 + sum(4 + size); saturates at 0xFFFFFFFF for lists that do not fit in 32 bits, which
    // SerializeToBuffer then refuses.
    static uint32_t CalcSerializeDataSize(const std::vector<SerializeItem>& items);
    static std::string SerializeToBuffer(const std::vector<SerializeItem>& items, uint8_t* buffer,
                                         uint32_t bufferSize);
    static std::string DeserializeFromBuffer(const std::vector<DeserializeItem>& items, const uint8_t* buffer,
                                             uint32_t bufferSize);
};

}  // namespace vuna

#endif
