/*
 * The one place where the codecs of this folder read a length from bytes they were handed: a cursor
 * over a span that never moves past its end.
 *
 * Word reads a 32-bit length (host byte order, any alignment) exactly once, so a peer that changes
 * shared memory under the reader cannot make it see two values; Bytes takes `length` bytes in
 * place. Both compare with the bytes that remain, in 64-bit arithmetic, and on refusal leave the
 * cursor where it was.
 */
#ifndef VUNA_LENGTH_READER_H
#define VUNA_LENGTH_READER_H

#include <cstdint>

#include "byte_coding.h"

namespace vuna {

class LengthReader {
public:
    LengthReader(const uint8_t* data, uint64_t size) : cursor_(data), left_(size) {}

    bool Word(uint32_t& value) {
        if (left_ < sizeof(uint32_t)) {
            return false;
        }
        value = LoadU32(cursor_);
        cursor_ += sizeof(uint32_t);
        left_ -= sizeof(uint32_t);
        return true;
    }

    bool Bytes(uint32_t length, const uint8_t*& data) {
        if (length > left_) {
            return false;
        }
        data = cursor_;
        cursor_ += length;
        left_ -= length;
        return true;
    }

private:
    const uint8_t* cursor_;
    uint64_t left_;
};

}  // namespace vuna

#endif
