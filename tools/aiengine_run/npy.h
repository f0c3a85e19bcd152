// NumPy's .npy files (format versions 1, 2 and 3), little-endian and C order: the array's element
// type as a NumPy type string ("<f4"), its shape and its bytes.
#ifndef AIENGINE_RUN_NPY_H
#define AIENGINE_RUN_NPY_H

#include <cstdint>
#include <string>
#include <vector>

namespace aiengine_run {

struct NpyArray {
    std::string descr;  // "<f4", "|u1", ...
    std::vector<uint64_t> shape;
    std::string bytes;
};

// Decodes `file` (the whole .npy file); false with `why` when it is no .npy this reader takes
// (big-endian, Fortran order, a header that does not parse, fewer or more bytes than the shape).
bool DecodeNpy(const std::string& file, NpyArray& array, std::string& why);

// The .npy file (version 1, or 2 when the header needs it) of `array`.
std::string EncodeNpy(const NpyArray& array);

// The product of `shape` in 64-bit arithmetic, times `elementSize`; false when it overflows.
bool ByteCount(const std::vector<uint64_t>& shape, uint64_t elementSize, uint64_t& bytes);

}  // namespace aiengine_run

#endif
