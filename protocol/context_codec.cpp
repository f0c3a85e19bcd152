#include "context_codec.h"

#include <utility>

#include "byte_coding.h"
#include "securec.h"
#include "span_reader.h"

namespace vuna {
namespace {

constexpr uint64_t WORD = sizeof(uint32_t);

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

// Takes one length-prefixed string; false when its length word or its bytes reach past the end.
bool NextString(SpanReader& reader, const uint8_t*& bytes, uint32_t& length) {
    return reader.Word(length) && reader.Bytes(length, bytes);
}

}  // namespace

uint64_t ContextCodec::Size(const ContextMap& entries) {
    uint64_t size = WORD;
    for (const auto& entry : entries) {
        size += 2 * WORD + entry.first.size() + entry.second.size();
    }
    return size;
}

ContextCodecStatus ContextCodec::Write(const ContextMap& entries, uint8_t* buffer, uint32_t bufferSize) {
    if (Size(entries) != bufferSize || buffer == nullptr) {
        return {ContextCodecError::BAD_BUFFER, 0};
    }
    StoreU32(buffer, static_cast<uint32_t>(entries.size()));
    uint8_t* cursor = buffer + WORD;
    uint64_t room = bufferSize;
    for (const auto& entry : entries) {
        int ret = WriteString(entry.first, cursor, room);
        if (ret == EOK) {
            ret = WriteString(entry.second, cursor, room);
        }
        if (ret != EOK) {
            return {ContextCodecError::COPY_REFUSED, ret};
        }
    }
    return {};
}

ContextCodecError ContextCodec::Read(const uint8_t* buffer, uint32_t bufferSize, ContextMap& target) {
    if (buffer == nullptr) {
        return ContextCodecError::BAD_BUFFER;
    }
    SpanReader reader(buffer, bufferSize);
    uint32_t count = 0;
    if (!reader.Word(count)) {
        return ContextCodecError::TRUNCATED;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* key = nullptr;
        const uint8_t* value = nullptr;
        uint32_t keyLength = 0;
        uint32_t valueLength = 0;
        if (!NextString(reader, key, keyLength) || !NextString(reader, value, valueLength)) {
            return ContextCodecError::TRUNCATED;
        }
        // Encodings hold their keys in ascending order, so the end is the right hint and each new
        // entry costs one comparison instead of a search; any other order still lands correctly.
        target.insert_or_assign(target.end(), std::string(reinterpret_cast<const char*>(key), keyLength),
                                std::string(reinterpret_cast<const char*>(value), valueLength));
    }
    return ContextCodecError::NONE;
}

}  // namespace vuna
