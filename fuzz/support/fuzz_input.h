// Takes control values and payload bytes from the front of a fuzz input; past its end every value
// reads as zero and every payload as empty.
#ifndef VUNA_FUZZ_INPUT_H
#define VUNA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vuna {
namespace fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return size_ == 0; }
    size_t Remaining() const { return size_; }

    uint8_t Byte() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }

    uint32_t U16() { return Byte() | static_cast<uint32_t>(Byte()) << 8; }

    uint32_t U32() { return U16() | U16() << 16; }

    // Up to `count` bytes.
    std::vector<uint8_t> Bytes(size_t count) {
        count = count < size_ ? count : size_;
        std::vector<uint8_t> out(data_, data_ + count);
        data_ += count;
        size_ -= count;
        return out;
    }

    std::vector<uint8_t> Rest() { return Bytes(size_); }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fuzz
}  // namespace vuna

#endif
