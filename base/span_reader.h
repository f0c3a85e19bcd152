/*
 * SpanReader: the bounded reader every decoder of the tree reads bytes from outside with. It is a
 * cursor over a span that only moves forward and never past the span's end: each read compares
 * what it wants with the bytes that remain (in 64-bit arithmetic, so no length can wrap) before it
 * reads, and a refused read leaves the cursor where it was. A value is read exactly once (byte
 * coding's Load), so a peer that changes shared memory under the reader cannot make it see two.
 */
#ifndef VUNA_SPAN_READER_H
#define VUNA_SPAN_READER_H

#include <cstdint>

#include "byte_coding.h"

namespace vuna {

class SpanReader {
public:
    SpanReader(const uint8_t* data, uint64_t size) : cursor_(data), left_(size) {}

    uint64_t Remaining() const { return left_; }
    bool Empty() const { return left_ == 0; }
    const uint8_t* Position() const { return cursor_; }

    // The next sizeof(T) bytes as a T in the host's byte order.
    template <typename T>
    [[nodiscard]] bool Read(T& value) {
        if (left_ < sizeof(T)) {
            return false;
        }
        value = Load<T>(cursor_);
        Advance(sizeof(T));
        return true;
    }
    // A 32-bit length or count word.
    [[nodiscard]] bool Word(uint32_t& value) { return Read(value); }
    // The next `length` bytes in place: `data` points at them.
    [[nodiscard]] bool Bytes(uint64_t length, const uint8_t*& data) {
        if (length > left_) {
            return false;
        }
        data = cursor_;
        Advance(length);
        return true;
    }
    [[nodiscard]] bool Skip(uint64_t length) {
        const uint8_t* ignored = nullptr;
        return Bytes(length, ignored);
    }

private:
    void Advance(uint64_t length) {
        cursor_ += length;
        left_ -= length;
    }

    const uint8_t* cursor_;
    uint64_t left_;
};

}  // namespace vuna

#endif
