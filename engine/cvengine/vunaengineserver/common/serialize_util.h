/*
 * The item buffer: the byte layout of every request, reply and tensor description.
 *
 * For n items, in list order: a 32-bit length Li and the Li bytes of item i; then the 32-bit tail
 * magic 123456. Words are native-endian and unaligned (after an odd-length item the next word
 * starts at an odd offset). No header, count, names, type tags or padding: a reader matches items
 * by position, and item names only appear in error texts. Total size: 4 + sum(4 + Li).
 *
 * Both directions return an empty string on success, otherwise the text of the first failure;
 * nothing is rolled back. A failed write leaves the earlier items and the failed item's length word
 * written and no tail; a failed read has already delivered every earlier item. Bytes beyond the tail
 * are neither written nor read. Nothing is logged here.
 */
#ifndef VUNA_SERIALIZE_UTIL_H
#define VUNA_SERIALIZE_UTIL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vuna {

constexpr uint32_t ITEM_BUFFER_TAIL_MAGIC = 123456;
// A DeserializeItem of this size accepts an item of any length.
constexpr uint32_t ITEM_SIZE_ANY = 0xFFFFFFFFu;

// Writes exactly `size` bytes at `dest`; 0 on success.
using GetSrcFunc = std::function<int32_t(uint8_t* dest, uint32_t size)>;
// Consumes the `length` bytes at `src` (inside the buffer: copy what you keep); 0 on success.
using SetDestFunc = std::function<int32_t(const uint8_t* src, uint32_t length)>;

// One item to write. `data` (size bytes) wins over `getSrcFunc`; with neither, writing fails.
struct SerializeItem {
    std::string name;
    uint32_t size;
    const void* data;
    const GetSrcFunc* getSrcFunc;
};

// One item to read. `size` is the exact length required (ITEM_SIZE_ANY: any). `data` receives the
// bytes (its capacity taken to be `size`) and wins over `setDestFunc`; with neither, reading fails.
struct DeserializeItem {
    std::string name;
    uint32_t size;
    void* data;
    const SetDestFunc* setDestFunc;
};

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
