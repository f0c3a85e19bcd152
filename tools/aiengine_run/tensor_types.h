// The element types and pixel formats the runner reads and writes, by name: their DataType or
// ImageFormat, element size, NumPy type string, and a value of each element as a double.
#ifndef AIENGINE_RUN_TENSOR_TYPES_H
#define AIENGINE_RUN_TENSOR_TYPES_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine_tensor.h"

namespace aiengine_run {

struct ElementType {
    const char* name;  // "float32"
    vuna::DataType type;
    uint32_t size;
    const char* npy;  // "<f4"
};

struct PixelFormat {
    const char* name;  // "rgb888"
    vuna::ImageFormat format;
    uint32_t channels;  // bytes per pixel of an interleaved format; 0 for the YUV formats
};

const std::vector<ElementType>& ElementTypes();
const std::vector<PixelFormat>& PixelFormats();
const ElementType* ElementTypeNamed(const std::string& name);
const ElementType* ElementTypeOf(vuna::DataType type);
const ElementType* ElementTypeOfNpy(const std::string& descr);
const PixelFormat* PixelFormatNamed(const std::string& name);
const PixelFormat* PixelFormatOf(vuna::ImageFormat format);
// "float32, uint8, ..." for messages.
std::string ElementTypeNames();
std::string PixelFormatNames();

// Element `i` of `bytes` of type `type`, as a double (float16 decoded, bool as 0 or 1).
double ElementValue(const unsigned char* bytes, uint64_t i, vuna::DataType type);

// Parses "1x3x224x224" (each dimension 1 .. 2^32-1); false for anything else.
bool ParseShape(const std::string& text, std::vector<uint64_t>& shape);
std::string ShapeText(const std::vector<uint64_t>& shape);

}  // namespace aiengine_run

#endif
