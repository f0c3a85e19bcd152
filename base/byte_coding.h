/*
 * The one byte coding of the tree: fixed-width values in the host's byte order (little-endian on
 * every target) at any offset, copied with memcpy so that no pointer is ever cast to a wider type.
 *
 * These are unchecked primitives: every bound check belongs to the reader above them, which
 * compares a length with the bytes that remain before it calls. Store writes exactly sizeof(T)
 * bytes at `dest`; Load reads exactly sizeof(T) bytes at `src`. The Append forms grow a byte
 * string, for code that builds a record from scratch (encoders of tests and tools).
 */
#ifndef VUNA_BYTE_CODING_H
#define VUNA_BYTE_CODING_H

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace vuna {

template <typename T>
inline void Store(uint8_t* dest, T value) {
    static_assert(std::is_trivially_copyable<T>::value, "only plain values have a byte coding");
    std::memcpy(dest, &value, sizeof(value));
}

template <typename T>
inline T Load(const uint8_t* src) {
    static_assert(std::is_trivially_copyable<T>::value, "only plain values have a byte coding");
    T value;
    std::memcpy(&value, src, sizeof(value));
    return value;
}

inline void StoreU32(uint8_t* dest, uint32_t value) {
    Store<uint32_t>(dest, value);
}

inline uint32_t LoadU32(const uint8_t* src) {
    return Load<uint32_t>(src);
}

inline void StoreU64(uint8_t* dest, uint64_t value) {
    Store<uint64_t>(dest, value);
}

inline uint64_t LoadU64(const uint8_t* src) {
    return Load<uint64_t>(src);
}

// Appends the sizeof(T) bytes of `value` to `bytes` (a std::string or a std::vector of bytes).
template <typename T, typename Bytes>
inline void Append(Bytes& bytes, T value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(value));
    Store<T>(reinterpret_cast<uint8_t*>(&bytes[0]) + at, value);
}

}  // namespace vuna

#endif
