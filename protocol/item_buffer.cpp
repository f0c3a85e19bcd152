/*
 * Encodes a list of items into one flat buffer and decodes such a buffer back into the
 * destinations a list describes. Writing first totals the list, so that the per-item loop runs on
 * a buffer known to be big enough. Reading takes each length through a bounded reader and hands
 * the bytes on in place. Both directions stop at the first failure and return just an error code
 * and an index. The wording is built later from that status, which needs the same list again.
 * Nothing is kept between calls.
 */
#include "item_buffer.h"

#include "byte_coding.h"
#include "securec.h"
#include "span_reader.h"

namespace vuna {
namespace {

constexpr uint64_t WORD = sizeof(uint32_t);

// Index 0 also stands for failures of the buffer as a whole, so the error code, not the index,
// tells whether an item is meant.
ItemBufferStatus Failed(ItemBufferError error, size_t item = 0) {
    return {error, static_cast<uint32_t>(item)};
}

// The status of `error` at `item`, an element of `items`; the index is worked out only here, off
// the path of a buffer that decodes.
template <typename Item>
ItemBufferStatus FailedAt(ItemBufferError error, const std::vector<Item>& items, const Item& item) {
    // Pointer subtraction needs a reference to the element inside the vector. A loop that copied
    // its items would make this index meaningless.
    return Failed(error, static_cast<size_t>(&item - items.data()));
}

// Hands one item's bytes, found inside the buffer, to its destination.
ItemBufferError Deliver(const DeserializeItem& item, const uint8_t* bytes, uint32_t length) {
    if (item.data != nullptr) {
        // The required length doubles as the capacity. With ITEM_SIZE_ANY that is 0xFFFFFFFF,
        // above the limit memcpy_s accepts, so an item of any length has to use setDestFunc.
        return memcpy_s(item.data, item.size, bytes, length) == EOK ? ItemBufferError::NONE
                                                                    : ItemBufferError::READ_COPY_REFUSED;
    }
    if (item.setDestFunc == nullptr) {
        return ItemBufferError::NO_DESTINATION;
    }
    // An empty std::function counts as a failure here, since calling one would throw.
    return *item.setDestFunc && (*item.setDestFunc)(bytes, length) == 0 ? ItemBufferError::NONE
                                                                        : ItemBufferError::DESTINATION_FAILED;
}

std::string TextOf(ItemBufferError error, const std::string& name, uint64_t total, uint32_t bufferSize) {
    switch (error) {
        // The cases that concern the whole buffer leave out the name, because index 0 would
        // otherwise put the first item's name in their text.
        case ItemBufferError::NONE:
            return std::string();
        case ItemBufferError::NULL_BUFFER:
            return "null buffer";
        case ItemBufferError::BUFFER_TOO_SMALL:
            return "buffer too small, data size " + std::to_string(total) + " > buffer size " +
                   std::to_string(bufferSize);
        case ItemBufferError::WRITE_COPY_REFUSED:
            return "SerializeToBuffer::memcpy_s failed";
        case ItemBufferError::SOURCE_FAILED:
            return name + ":getSrcFunc failed";
        case ItemBufferError::NO_SOURCE:
            return name + ":null data source";
        case ItemBufferError::SHORT_BUFFER:
            return "invalid bufferSize, too small to hold overhead";
        case ItemBufferError::NO_ROOM_FOR_LENGTH:
            return name + ":sizeSum is larger than bufferSize line63";
        case ItemBufferError::SIZE_MISMATCH:
            return name + ":item size not match";
        case ItemBufferError::PAST_END:
            return name + ":sizeSum is larger than bufferSize line72";
        case ItemBufferError::READ_COPY_REFUSED:
            return "DeserializeFromBuffer::memcpy_s failed";
        case ItemBufferError::DESTINATION_FAILED:
            return name + ":setDestFunc failed";
        case ItemBufferError::NO_DESTINATION:
            return name + ":deserialze has no data destination";
        case ItemBufferError::NO_ROOM_FOR_TAIL:
            return "tail check:sizeSum is larger than bufferSize line90";
        case ItemBufferError::BAD_TAIL:
            return "tail magic number error";
    }
    return "unknown item buffer error";
}

// The name of the item a status speaks of; empty for a status that names none.
template <typename Item>
const std::string& NameOf(const ItemBufferStatus& status, const std::vector<Item>& items) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string none;
    return status.item < items.size() ? items[status.item].name : none;
}

}  // namespace

uint64_t ItemBuffer::Size(const std::vector<SerializeItem>& items) {
    // Starts with the tail word. Items of 3 and 8 bytes give 4 + (4 + 3) + (4 + 8) = 23.
    uint64_t total = WORD;
    for (const SerializeItem& item : items) {
        total += WORD + item.size;
    }
    return total;
}

ItemBufferStatus ItemBuffer::Write(const std::vector<SerializeItem>& items, uint8_t* buffer,
                                   uint32_t bufferSize) {
    // This check keeps the unsigned room below from wrapping. It runs before the null check, so a
    // null buffer that is also too small reports BUFFER_TOO_SMALL.
    if (Size(items) > bufferSize) {
        return Failed(ItemBufferError::BUFFER_TOO_SMALL);
    }
    if (buffer == nullptr) {
        return Failed(ItemBufferError::NULL_BUFFER);
    }
    uint8_t* cursor = buffer;
    // For items of 3 and 8 bytes in 23 bytes, room goes 23, 19, 16, 12, 4, and the last 4 hold the
    // tail.
    uint64_t room = bufferSize;  // from the cursor to the end of the buffer, tail included
    for (const SerializeItem& item : items) {
        StoreU32(cursor, item.size);
        cursor += WORD;
        room -= WORD;
        if (item.data != nullptr) {
            if (memcpy_s(cursor, room, item.data, item.size) != EOK) {
                return FailedAt(ItemBufferError::WRITE_COPY_REFUSED, items, item);
            }
        } else if (item.getSrcFunc != nullptr) {
            // The callable writes straight into the buffer and is told its size but not the room
            // left, so it must keep to that size.
            if (!*item.getSrcFunc || (*item.getSrcFunc)(cursor, item.size) != 0) {
                return FailedAt(ItemBufferError::SOURCE_FAILED, items, item);
            }
        } else {
            return FailedAt(ItemBufferError::NO_SOURCE, items, item);
        }
        cursor += item.size;
        room -= item.size;
    }
    StoreU32(cursor, ITEM_BUFFER_TAIL_MAGIC);
    return {};
}

ItemBufferStatus ItemBuffer::Read(const std::vector<DeserializeItem>& items, const uint8_t* buffer,
                                  uint32_t bufferSize) {
    if (buffer == nullptr) {
        return Failed(ItemBufferError::NULL_BUFFER);
    }
    if (bufferSize < WORD) {
        return Failed(ItemBufferError::SHORT_BUFFER);
    }
    SpanReader reader(buffer, bufferSize);
    for (const DeserializeItem& item : items) {
        uint32_t length = 0;
        const uint8_t* bytes = nullptr;
        if (!reader.Word(length)) {
            return FailedAt(ItemBufferError::NO_ROOM_FOR_LENGTH, items, item);
        }
        // Compared before the bytes are taken, so a wrong length that also overruns the buffer is
        // a SIZE_MISMATCH, not PAST_END.
        if (item.size != ITEM_SIZE_ANY && item.size != length) {
            return FailedAt(ItemBufferError::SIZE_MISMATCH, items, item);
        }
        if (!reader.Bytes(length, bytes)) {
            return FailedAt(ItemBufferError::PAST_END, items, item);
        }
        const ItemBufferError delivered = Deliver(item, bytes, length);
        if (delivered != ItemBufferError::NONE) {
            return FailedAt(delivered, items, item);
        }
    }
    uint32_t tail = 0;
    if (!reader.Word(tail)) {
        return Failed(ItemBufferError::NO_ROOM_FOR_TAIL);
    }
    // A buffer with more items than the list usually fails here: the next item's length, say 8, is
    // read as the tail.
    return tail == ITEM_BUFFER_TAIL_MAGIC ? ItemBufferStatus{} : Failed(ItemBufferError::BAD_TAIL);
}

std::string ItemBuffer::Text(const ItemBufferStatus& status, const std::vector<SerializeItem>& items,
                             uint32_t bufferSize) {
    // The total is computed again from the list, so the items' sizes must be unchanged since
    // Write.
    return TextOf(status.error, NameOf(status, items), Size(items), bufferSize);
}

std::string ItemBuffer::Text(const ItemBufferStatus& status, const std::vector<DeserializeItem>& items) {
    // The zeros are never printed for a Read status, as BUFFER_TOO_SMALL alone uses the sizes.
    return TextOf(status.error, NameOf(status, items), 0, 0);
}

}  // namespace vuna
