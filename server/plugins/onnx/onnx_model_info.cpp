#include "onnx_model_info.h"

#include <set>

namespace aiengine::onnx {
namespace {

constexpr uint32_t WIRE_VARINT = 0;
constexpr uint32_t WIRE_FIXED64 = 1;
constexpr uint32_t WIRE_BYTES = 2;
constexpr uint32_t WIRE_FIXED32 = 5;

// One protobuf message: walks its fields within [pos, end).
class Fields {
public:
    Fields(const uint8_t* data, size_t size) : pos_(data), end_(data + size) {}

    // The next field; false at the end of the message or on malformed bytes (then Bad() is true).
    bool Next(uint32_t& number, uint32_t& wire) {
        if (pos_ == end_ || bad_) {
            return false;
        }
        uint64_t key = 0;
        if (!Varint(key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) {
            bad_ = true;
            return false;
        }
        number = static_cast<uint32_t>(key >> 3);
        wire = static_cast<uint32_t>(key & 7);
        return true;
    }
    bool Varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ == end_) {
                bad_ = true;
                return false;
            }
            const uint8_t byte = *pos_++;
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        bad_ = true;
        return false;
    }
    bool Bytes(const uint8_t*& data, size_t& size) {
        uint64_t length = 0;
        if (!Varint(length) || length > static_cast<uint64_t>(end_ - pos_)) {
            bad_ = true;
            return false;
        }
        data = pos_;
        size = static_cast<size_t>(length);
        pos_ += length;
        return true;
    }
    // Skips the value of a field of wire type `wire`.
    bool Skip(uint32_t wire) {
        uint64_t ignored = 0;
        const uint8_t* data = nullptr;
        size_t size = 0;
        switch (wire) {
            case WIRE_VARINT:
                return Varint(ignored);
            case WIRE_FIXED64:
                return Advance(8);
            case WIRE_BYTES:
                return Bytes(data, size);
            case WIRE_FIXED32:
                return Advance(4);
            default:
                bad_ = true;
                return false;
        }
    }
    bool Bad() const { return bad_; }
    bool AtEnd() const { return pos_ == end_; }

private:
    bool Advance(size_t n) {
        if (static_cast<size_t>(end_ - pos_) < n) {
            bad_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    const uint8_t* pos_;
    const uint8_t* end_;
    bool bad_ = false;
};

// TensorShapeProto.Dimension: dim_value (1) or dim_param (2).
bool ReadDimension(const uint8_t* data, size_t size, int64_t& dim) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    dim = -1;
    while (f.Next(number, wire)) {
        uint64_t value = 0;
        if (number == 1 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            dim = value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
        } else if (!f.Skip(wire)) {
            return false;
        }
    }
    return !f.Bad();
}

// TypeProto.Tensor: elem_type (1), shape (2) of repeated dim (1).
bool ReadTensorType(const uint8_t* data, size_t size, TensorDecl& decl) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    while (f.Next(number, wire)) {
        uint64_t value = 0;
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        if (number == 1 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            decl.elementType = value > INT32_MAX ? 0 : static_cast<int32_t>(value);
        } else if (number == 2 && wire == WIRE_BYTES) {
            if (!f.Bytes(inner, innerSize)) {
                return false;
            }
            decl.hasShape = true;
            decl.dims.clear();
            Fields shape(inner, innerSize);
            uint32_t n = 0;
            uint32_t w = 0;
            while (shape.Next(n, w)) {
                const uint8_t* dimData = nullptr;
                size_t dimSize = 0;
                int64_t dim = -1;
                if (n == 1 && w == WIRE_BYTES) {
                    if (!shape.Bytes(dimData, dimSize) || !ReadDimension(dimData, dimSize, dim)) {
                        return false;
                    }
                    decl.dims.push_back(dim);
                } else if (!shape.Skip(w)) {
                    return false;
                }
            }
            if (shape.Bad()) {
                return false;
            }
        } else if (!f.Skip(wire)) {
            return false;
        }
    }
    return !f.Bad();
}

// ValueInfoProto: name (1), type (2) whose tensor_type is field 1.
bool ReadValueInfo(const uint8_t* data, size_t size, TensorDecl& decl) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    while (f.Next(number, wire)) {
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        if ((number == 1 || number == 2) && wire == WIRE_BYTES) {
            if (!f.Bytes(inner, innerSize)) {
                return false;
            }
            if (number == 1) {
                decl.name.assign(reinterpret_cast<const char*>(inner), innerSize);
                continue;
            }
            Fields type(inner, innerSize);
            uint32_t n = 0;
            uint32_t w = 0;
            while (type.Next(n, w)) {
                const uint8_t* tensor = nullptr;
                size_t tensorSize = 0;
                if (n == 1 && w == WIRE_BYTES) {
                    if (!type.Bytes(tensor, tensorSize) || !ReadTensorType(tensor, tensorSize, decl)) {
                        return false;
                    }
                } else if (!type.Skip(w)) {
                    return false;
                }
            }
            if (type.Bad()) {
                return false;
            }
        } else if (!f.Skip(wire)) {
            return false;
        }
    }
    return !f.Bad();
}

// The name (8) of a TensorProto initialiser.
bool ReadTensorName(const uint8_t* data, size_t size, std::string& name) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    while (f.Next(number, wire)) {
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        if (number == 8 && wire == WIRE_BYTES) {
            if (!f.Bytes(inner, innerSize)) {
                return false;
            }
            name.assign(reinterpret_cast<const char*>(inner), innerSize);
        } else if (!f.Skip(wire)) {
            return false;
        }
    }
    return !f.Bad();
}

// GraphProto: initializer (5), input (11), output (12).
bool ReadGraph(const uint8_t* data, size_t size, ModelInfo& info, std::string& why) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    std::vector<TensorDecl> inputs;
    std::set<std::string> initialised;
    while (f.Next(number, wire)) {
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        if ((number == 5 || number == 11 || number == 12) && wire == WIRE_BYTES) {
            if (!f.Bytes(inner, innerSize)) {
                break;
            }
            if (number == 5) {
                std::string name;
                if (!ReadTensorName(inner, innerSize, name)) {
                    why = "an initialiser does not decode";
                    return false;
                }
                initialised.insert(name);
                continue;
            }
            TensorDecl decl;
            if (!ReadValueInfo(inner, innerSize, decl)) {
                why = "a graph input or output does not decode";
                return false;
            }
            (number == 11 ? inputs : info.outputs).push_back(std::move(decl));
        } else if (!f.Skip(wire)) {
            break;
        }
    }
    if (f.Bad()) {
        why = "the graph does not decode";
        return false;
    }
    for (TensorDecl& decl : inputs) {
        if (initialised.count(decl.name) == 0) {
            info.inputs.push_back(std::move(decl));
        }
    }
    return true;
}

}  // namespace

bool TensorDecl::StaticShape() const {
    if (!hasShape) {
        return false;
    }
    for (int64_t d : dims) {
        if (d < 0) {
            return false;
        }
    }
    return true;
}

bool ReadTensorHeader(const uint8_t* data, size_t size, std::vector<int64_t>& dims, int32_t& elementType) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    std::vector<int64_t> readDims;
    int32_t readType = 0;
    while (f.Next(number, wire)) {
        uint64_t value = 0;
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        if (number == 1 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            readDims.push_back(static_cast<int64_t>(value));
        } else if (number == 1 && wire == WIRE_BYTES) {  // packed
            if (!f.Bytes(inner, innerSize)) {
                return false;
            }
            Fields packed(inner, innerSize);
            while (innerSize > 0 && !packed.Bad()) {
                if (!packed.Varint(value)) {
                    return false;
                }
                readDims.push_back(static_cast<int64_t>(value));
                if (packed.AtEnd()) {
                    break;
                }
            }
        } else if (number == 2 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            readType = value > INT32_MAX ? 0 : static_cast<int32_t>(value);
        } else if (!f.Skip(wire)) {
            return false;
        }
    }
    if (f.Bad()) {
        return false;
    }
    dims = std::move(readDims);
    elementType = readType;
    return true;
}

bool ReadModelInfo(const uint8_t* data, size_t size, ModelInfo& info, std::string& why) {
    Fields f(data, size);
    uint32_t number = 0;
    uint32_t wire = 0;
    bool haveGraph = false;
    ModelInfo read;
    while (f.Next(number, wire)) {
        const uint8_t* inner = nullptr;
        size_t innerSize = 0;
        if (number == 7 && wire == WIRE_BYTES) {
            if (!f.Bytes(inner, innerSize)) {
                break;
            }
            read = ModelInfo();
            if (!ReadGraph(inner, innerSize, read, why)) {
                return false;
            }
            haveGraph = true;
        } else if (!f.Skip(wire)) {
            break;
        }
    }
    if (f.Bad()) {
        why = "the file is no protobuf message";
        return false;
    }
    if (!haveGraph) {
        why = "the file holds no graph";
        return false;
    }
    info = std::move(read);
    return true;
}

}  // namespace aiengine::onnx
