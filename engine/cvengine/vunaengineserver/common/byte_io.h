// Unaligned native-endian 32-bit words. No bounds checks: callers check before they call.
#ifndef VUNA_BYTE_IO_H
#define VUNA_BYTE_IO_H

#include <cstdint>
#include <cstring>

namespace vuna {

inline void StoreU32(uint8_t* dest, uint32_t value) {
    std::memcpy(dest, &value, sizeof(value));
}

inline uint32_t LoadU32(const uint8_t* src) {
    uint32_t value;
    std::memcpy(&value, src, sizeof(value));
    return value;
}

}  // namespace vuna

#endif
