/*
 * Keeps one table of element types and one of pixel formats, and builds the lookups, the name
 * lists and the value decoding around them. A lookup walks its table in order and returns a
 * pointer into it, or null when no row matches, so callers must test the result. The tables are
 * function-local statics, built on the first call, so those pointers stay valid while the program
 * runs. ElementValue has its own switch over the types, so a new element type needs a case there
 * as well as a row.
 */
#include "tensor_types.h"

#include <cmath>
#include <cstring>

#include "aiengine_plugin_values.h"
#include "decimal.h"

namespace aiengine_run {

const std::vector<ElementType>& ElementTypes() {
    // The names are the engines' own (aiengine_plugin_values.h), whose numbers are the DataTypes.
    static const std::vector<ElementType> TYPES = {
        {AieDataTypeName(vuna::DATA_TYPE_UINT8), vuna::DATA_TYPE_UINT8, 1, "|u1"},
        {AieDataTypeName(vuna::DATA_TYPE_FLOAT32), vuna::DATA_TYPE_FLOAT32, 4, "<f4"},
        {AieDataTypeName(vuna::DATA_TYPE_FLOAT16), vuna::DATA_TYPE_FLOAT16, 2, "<f2"},
        {AieDataTypeName(vuna::DATA_TYPE_INT32), vuna::DATA_TYPE_INT32, 4, "<i4"},
        {AieDataTypeName(vuna::DATA_TYPE_INT8), vuna::DATA_TYPE_INT8, 1, "|i1"},
        {AieDataTypeName(vuna::DATA_TYPE_INT16), vuna::DATA_TYPE_INT16, 2, "<i2"},
        {AieDataTypeName(vuna::DATA_TYPE_BOOL), vuna::DATA_TYPE_BOOL, 1, "|b1"},
        {AieDataTypeName(vuna::DATA_TYPE_INT64), vuna::DATA_TYPE_INT64, 8, "<i8"},
        {AieDataTypeName(vuna::DATA_TYPE_UINT32), vuna::DATA_TYPE_UINT32, 4, "<u4"},
        {AieDataTypeName(vuna::DATA_TYPE_FLOAT64), vuna::DATA_TYPE_FLOAT64, 8, "<f8"},
    };
    return TYPES;
}

const std::vector<PixelFormat>& PixelFormats() {
    static const std::vector<PixelFormat> FORMATS = {
        {"yuv420sp", vuna::IMAGE_FORMAT_YUV420SP, 0}, {"rgba8888", vuna::IMAGE_FORMAT_RGBA8888, 4},
        {"gray8", vuna::IMAGE_FORMAT_GRAY8, 1},       {"bgra8888", vuna::IMAGE_FORMAT_BGRA8888, 4},
        {"yuv422sp", vuna::IMAGE_FORMAT_YUV422SP, 0}, {"yuyv422", vuna::IMAGE_FORMAT_YUYV422, 0},
        {"argb8888", vuna::IMAGE_FORMAT_ARGB8888, 4}, {"rgb888", vuna::IMAGE_FORMAT_RGB888, 3},
        {"bgr888", vuna::IMAGE_FORMAT_BGR888, 3},
    };
    return FORMATS;
}

const ElementType* ElementTypeNamed(const std::string& name) {
    for (const ElementType& t : ElementTypes()) {
        if (name == t.name) {
            return &t;
        }
    }
    return nullptr;
}

const ElementType* ElementTypeOf(vuna::DataType type) {
    for (const ElementType& t : ElementTypes()) {
        if (type == t.type) {
            return &t;
        }
    }
    return nullptr;
}

// The size test must come before compare, which throws on an empty string, and it keeps out longer
// text such as "|u12". For "<u1", t.npy + 1 skips the table's '|' and "u1" matches. Wider types
// need the exact string, so ">f4" gives null.
const ElementType* ElementTypeOfNpy(const std::string& descr) {
    for (const ElementType& t : ElementTypes()) {
        // One-byte types may be written with either byte-order mark.
        if (descr == t.npy || (t.size == 1 && descr.size() == 3 && descr.compare(1, 2, t.npy + 1) == 0 &&
                               (descr[0] == '<' || descr[0] == '=' || descr[0] == '|'))) {
            return &t;
        }
    }
    return nullptr;
}

const PixelFormat* PixelFormatNamed(const std::string& name) {
    for (const PixelFormat& f : PixelFormats()) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

const PixelFormat* PixelFormatOf(vuna::ImageFormat format) {
    for (const PixelFormat& f : PixelFormats()) {
        if (format == f.format) {
            return &f;
        }
    }
    return nullptr;
}

std::string ElementTypeNames() {
    std::string names;
    for (const ElementType& t : ElementTypes()) {
        names += (names.empty() ? "" : ", ") + std::string(t.name);
    }
    return names;
}

std::string PixelFormatNames() {
    std::string names;
    for (const PixelFormat& f : PixelFormats()) {
        names += (names.empty() ? "" : ", ") + std::string(f.name);
    }
    return names;
}

namespace {

// Splits the half into 1 sign, 5 exponent and 10 mantissa bits. 0xC000 has exponent 16 and
// mantissa 0, so 1024 * 2^-9 = 2, negated to -2.
double HalfToDouble(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double value;
    if (exponent == 0) {
        // Zero and subnormals have no implicit leading bit: 0x0001 is 2^-24.
        value = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        value = mantissa == 0 ? INFINITY : NAN;
    } else {
        // 1024 restores the implicit leading bit; 25 is the exponent bias of 15 plus the 10
        // mantissa bits.
        value = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (h & 0x8000) != 0 ? -value : value;
}

// memcpy because `bytes` need not be aligned for T. Nothing checks the length: the caller must
// ensure that element `i` lies inside the buffer.
template <typename T>
double Load(const unsigned char* bytes, uint64_t i) {
    T value;
    std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
    return static_cast<double>(value);
}

}  // namespace

double ElementValue(const unsigned char* bytes, uint64_t i, vuna::DataType type) {
    switch (type) {
        case vuna::DATA_TYPE_UINT8:
            return bytes[i];
        case vuna::DATA_TYPE_FLOAT32:
            return Load<float>(bytes, i);
        case vuna::DATA_TYPE_FLOAT16:
            // The detour through double is exact, since a double holds every 16-bit integer.
            return HalfToDouble(static_cast<uint16_t>(Load<uint16_t>(bytes, i)));
        case vuna::DATA_TYPE_INT32:
            return Load<int32_t>(bytes, i);
        case vuna::DATA_TYPE_INT8:
            return static_cast<int8_t>(bytes[i]);
        case vuna::DATA_TYPE_INT16:
            return Load<int16_t>(bytes, i);
        case vuna::DATA_TYPE_BOOL:
            return bytes[i] != 0 ? 1.0 : 0.0;
        // Beyond 2^53 the value is rounded, so neighbouring integers can give the same double.
        case vuna::DATA_TYPE_INT64:
            return Load<int64_t>(bytes, i);
        case vuna::DATA_TYPE_UINT32:
            return Load<uint32_t>(bytes, i);
        case vuna::DATA_TYPE_FLOAT64:
            return Load<double>(bytes, i);
    }
    // Reached when no case handles the type; NaN equals nothing, itself included.
    return NAN;
}

// On false, `shape` keeps the dimensions read before the refused part, so use it only after true.
// The product is not checked: three dimensions of 2^32-1 overflow 64 bits.
bool ParseShape(const std::string& text, std::vector<uint64_t>& shape) {
    shape.clear();
    size_t start = 0;
    while (true) {
        const size_t end = text.find('x', start);
        const std::string part =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        uint64_t value = 0;
        if (!vuna::ParseDecimal(part, value, uint64_t{1}, uint64_t{UINT32_MAX})) {
            return false;
        }
        shape.push_back(value);
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string ShapeText(const std::vector<uint64_t>& shape) {
    std::string text;
    for (uint64_t d : shape) {
        text += (text.empty() ? "" : "x") + std::to_string(d);
    }
    // An empty shape has rank 0; ParseShape does not read "scalar" back.
    return text.empty() ? "scalar" : text;
}

}  // namespace aiengine_run
