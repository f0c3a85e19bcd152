/*
 * The item buffer: the byte layout of every request, reply, event and tensor description.
 *
 * For n items, in list order: a 32-bit length Li and the Li bytes of item i; then the 32-bit tail
 * magic 123456. Words are native-endian and unaligned (after an odd-length item the next word
 * starts at an odd offset). No header, count, names, type tags or padding: a reader matches items
 * by position, and item names only appear in error texts. Total size: 4 + sum(4 + Li).
 *
 * Write and Read return a status and log nothing: each program that calls them reports a failure
 * in its own log. Nothing is rolled back. A failed Write leaves the earlier items and the failed
 * item's length word written and no tail; a failed Read has already delivered every earlier item.
 * Bytes beyond the tail are neither written nor read. Every item's callable is called at most once,
 * in list order, on the calling thread.
 */
#ifndef VUNA_ITEM_BUFFER_H
#define VUNA_ITEM_BUFFER_H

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

enum class ItemBufferError : uint8_t {
    NONE,
    NULL_BUFFER,
    // Write
    BUFFER_TOO_SMALL,    // the items need more than bufferSize bytes; nothing written
    WRITE_COPY_REFUSED,  // the bounded copy of an item's data refused
    SOURCE_FAILED,       // an item's getSrcFunc failed
    NO_SOURCE,           // an item with neither data nor getSrcFunc
    // Read
    SHORT_BUFFER,        // fewer than 4 bytes
    NO_ROOM_FOR_LENGTH,  // an item's length word lies past the end
    SIZE_MISMATCH,       // a fixed-size item of another length
    PAST_END,            // an item's bytes run past the end
    READ_COPY_REFUSED,   // the bounded copy into an item's data refused
    DESTINATION_FAILED,  // an item's setDestFunc failed
    NO_DESTINATION,      // an item with neither data nor setDestFunc
    NO_ROOM_FOR_TAIL,    // the tail word lies past the end
    BAD_TAIL,            // the tail word is not ITEM_BUFFER_TAIL_MAGIC
};

// The outcome of Write or Read: the error and, where it concerns one item, that item's index.
struct ItemBufferStatus {
    ItemBufferError error = ItemBufferError::NONE;
    uint32_t item = 0;

    bool Ok() const { return error == ItemBufferError::NONE; }
};

class ItemBuffer {
public:
    ItemBuffer() = delete;

    // 4 + sum(4 + size), computed in 64 bits.
    static uint64_t Size(const std::vector<SerializeItem>& items);
    static ItemBufferStatus Write(const std::vector<SerializeItem>& items, uint8_t* buffer,
                                  uint32_t bufferSize);
    static ItemBufferStatus Read(const std::vector<DeserializeItem>& items, const uint8_t* buffer,
                                 uint32_t bufferSize);

    // The text of a failure ("" for success), given the list and buffer size of the call that
    // returned it, such as "inPara:getSrcFunc failed". These are compatibility texts: logs and the
    // peers that read them match them byte for byte, misspellings ("deserialze") included.
    static std::string Text(const ItemBufferStatus& status, const std::vector<SerializeItem>& items,
                            uint32_t bufferSize);
    static std::string Text(const ItemBufferStatus& status, const std::vector<DeserializeItem>& items);
};

// `size` as a 32-bit size, or 0xFFFFFFFF for a size that does not fit (which no buffer holds).
inline uint32_t SaturatedSize(uint64_t size) {
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

}  // namespace vuna

#endif
