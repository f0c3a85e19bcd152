/*
 * The Context codec: how an ordered map of byte strings travels as the bytes of one item.
 *
 * Entries in ascending key order: a 32-bit count N, then per entry a 32-bit key length, the key
 * bytes, a 32-bit value length, the value bytes. Native-endian, unaligned, no terminators or
 * padding. Size: 4 + sum(8 + Ki + Vi); an empty map is four zero bytes.
 *
 * Write and Read return a status and log nothing: each program that calls them reports a failure
 * in its own log.
 */
#ifndef VUNA_CONTEXT_CODEC_H
#define VUNA_CONTEXT_CODEC_H

#include <cstdint>
#include <map>
#include <string>

#include "item_buffer.h"

namespace vuna {

// The entries of a Context (engine_service.h): the same type, so that no entry is copied.
using ContextMap = std::map<std::string, std::string>;

enum class ContextCodecError : uint8_t {
    NONE,
    BAD_BUFFER,    // a null buffer, or for Write one of another size than the encoding's
    COPY_REFUSED,  // the bounded copy of a key or value refused
    TRUNCATED,     // Read: fewer than 4 bytes, or a length word or string reaching past the end
};

struct ContextCodecStatus {
    ContextCodecError error = ContextCodecError::NONE;
    int copyResult = 0;  // with COPY_REFUSED: what the bounded copy returned

    bool Ok() const { return error == ContextCodecError::NONE; }
};

class ContextCodec {
public:
    ContextCodec() = delete;

    // 4 + sum(8 + Ki + Vi), computed in 64 bits.
    static uint64_t Size(const ContextMap& entries);
    // Encodes `entries` into exactly `bufferSize` bytes; with BAD_BUFFER nothing is written. After a
    // refused copy the buffer holds the count, the entries before it and the refused string's
    // length word.
    static ContextCodecStatus Write(const ContextMap& entries, uint8_t* buffer, uint32_t bufferSize);
    // Adds the encoded entries to `target` (insert or replace; other entries stay). Entries
    // completed before a TRUNCATED stay added; bytes after the last entry are ignored.
    static ContextCodecError Read(const uint8_t* buffer, uint32_t bufferSize, ContextMap& target);
};

// An item reader (ItemBuffer::Read) that decodes its item into `target`: 0, or -1 when the item
// is not a well-formed Context.
inline SetDestFunc ContextReader(ContextMap& target) {
    return [&target](const uint8_t* src, uint32_t length) {
        return ContextCodec::Read(src, length, target) == ContextCodecError::NONE ? 0 : -1;
    };
}

}  // namespace vuna

#endif
