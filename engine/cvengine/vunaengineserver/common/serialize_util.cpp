#include "serialize_util.h"

#include "byte_coding.h"
#include "securec.h"

namespace vuna {
namespace {

constexpr uint64_t WORD = sizeof(uint32_t);

uint64_t TotalSize(const std::vector<SerializeItem>& items) {
    uint64_t total = WORD;
    for (const SerializeItem& item : items) {
        total += WORD + item.size;
    }
    return total;
}

std::string SizeSumError(const std::string& name, int line) {
    return name + ":sizeSum is larger than bufferSize line" + std::to_string(line);
}

}  // namespace

uint32_t SerializeUtil::CalcSerializeDataSize(const std::vector<SerializeItem>& items) {
    uint64_t total = TotalSize(items);
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

std::string SerializeUtil::SerializeToBuffer(const std::vector<SerializeItem>& items, uint8_t* buffer,
                                             uint32_t bufferSize) {
    uint64_t total = TotalSize(items);
    if (total > bufferSize) {
        return "buffer too small, data size " + std::to_string(total) + " > buffer size " +
               std::to_string(bufferSize);
    }
    if (buffer == nullptr) {
        return "null buffer";
    }
    uint8_t* cursor = buffer;
    uint64_t room = bufferSize;
    for (const SerializeItem& item : items) {
        StoreU32(cursor, item.size);
        cursor += WORD;
        room -= WORD;
        if (item.data != nullptr) {
            if (memcpy_s(cursor, room, item.data, item.size) != EOK) {
                return "SerializeToBuffer::memcpy_s failed";
            }
        } else if (item.getSrcFunc != nullptr) {
            if (!*item.getSrcFunc || (*item.getSrcFunc)(cursor, item.size) != 0) {
                return item.name + ":getSrcFunc failed";
            }
        } else {
            return item.name + ":null data source";
        }
        cursor += item.size;
        room -= item.size;
    }
    StoreU32(cursor, ITEM_BUFFER_TAIL_MAGIC);
    return std::string();
}

std::string SerializeUtil::DeserializeFromBuffer(const std::vector<DeserializeItem>& items,
                                                 const uint8_t* buffer, uint32_t bufferSize) {
    if (buffer == nullptr) {
        return "null buffer";
    }
    if (bufferSize < WORD) {
        return "invalid bufferSize, too small to hold overhead";
    }
    uint64_t sizeSum = 0;
    const uint8_t* cursor = buffer;
    for (const DeserializeItem& item : items) {
        if (sizeSum + WORD > bufferSize) {
            return SizeSumError(item.name, 63);
        }
        // The buffer may be shared with another process: the length is read exactly once.
        const uint32_t length = LoadU32(cursor);
        cursor += WORD;
        if (item.size != ITEM_SIZE_ANY && item.size != length) {
            return item.name + ":item size not match";
        }
        sizeSum += WORD + static_cast<uint64_t>(length);
        if (sizeSum > bufferSize) {
            return SizeSumError(item.name, 72);
        }
        if (item.data != nullptr) {
            if (memcpy_s(item.data, item.size, cursor, length) != EOK) {
                return "DeserializeFromBuffer::memcpy_s failed";
            }
        } else if (item.setDestFunc != nullptr) {
            if (!*item.setDestFunc || (*item.setDestFunc)(cursor, length) != 0) {
                return item.name + ":setDestFunc failed";
            }
        } else {
            return item.name + ":deserialze has no data destination";
        }
        cursor += length;
    }
    if (sizeSum + WORD > bufferSize) {
        return "tail check:sizeSum is larger than bufferSize line90";
    }
    if (LoadU32(cursor) != ITEM_BUFFER_TAIL_MAGIC) {
        return "tail magic number error";
    }
    return std::string();
}

}  // namespace vuna
