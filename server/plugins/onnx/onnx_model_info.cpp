#include "onnx_model_info.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <set>

namespace aiengine::onnx {
namespace {

using google::protobuf::io::CodedInputStream;

constexpr uint32_t WIRE_VARINT = 0;
constexpr uint32_t WIRE_FIXED64 = 1;
constexpr uint32_t WIRE_BYTES = 2;
constexpr uint32_t WIRE_FIXED32 = 5;

// The fields of the message of `length` bytes at the position of `in` (a limit on the stream while
// this object lives). Every length
// is checked against the bytes that remain before anything is read or skipped, and a value that
// is not needed is skipped without a copy. Once Bad() is true, Next() is false for good.
class Fields {
public:
    Fields(CodedInputStream& in, int length) : in_(in), limit_(in.PushLimit(length)) {}
    ~Fields() { in_.PopLimit(limit_); }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

    // The next field; false at the end of the message or on malformed bytes (then Bad() is true).
    // A key is read as 64 bits, so that a field number past 32 bits is refused, not cut.
    bool Next(uint32_t& number, uint32_t& wire) {
        if (bad_ || in_.BytesUntilLimit() == 0) {
            return false;
        }
        uint64_t key = 0;
        if (!in_.ReadVarint64(&key) || (key >> 3) == 0 || (key >> 3) > UINT32_MAX) {
            bad_ = true;
            return false;
        }
        number = static_cast<uint32_t>(key >> 3);
        wire = static_cast<uint32_t>(key & 7);
        return true;
    }
    bool Varint(uint64_t& value) { return Ok(in_.ReadVarint64(&value)); }
    // The length of a length-delimited value, no more than the bytes that remain; the value follows.
    bool Length(int& length) {
        uint64_t value = 0;
        if (!in_.ReadVarint64(&value) || value > static_cast<uint64_t>(in_.BytesUntilLimit())) {
            bad_ = true;
            return false;
        }
        length = static_cast<int>(value);
        return true;
    }
    bool String(std::string& text) {
        int length = 0;
        return Length(length) && Ok(in_.ReadString(&text, length));
    }
    // Skips the value of a field of wire type `wire`.
    bool Skip(uint32_t wire) {
        uint64_t ignored = 0;
        int length = 0;
        switch (wire) {
            case WIRE_VARINT:
                return Varint(ignored);
            case WIRE_FIXED64:
                return Ok(in_.Skip(8));
            case WIRE_BYTES:
                return Length(length) && Ok(in_.Skip(length));
            case WIRE_FIXED32:
                return Ok(in_.Skip(4));
            default:
                bad_ = true;
                return false;
        }
    }
    bool Bad() const { return bad_; }
    bool AtEnd() const { return in_.BytesUntilLimit() == 0; }
    CodedInputStream& Stream() { return in_; }

private:
    bool Ok(bool done) {
        bad_ = bad_ || !done;
        return done;
    }
    CodedInputStream& in_;
    const CodedInputStream::Limit limit_;
    bool bad_ = false;
};

// Hands each field of the message of `length` bytes at the position of `in` to `field(f, number,
// wire)`, which reads or skips its value and returns false when the message does not decode.
template <typename Field>
bool Walk(CodedInputStream& in, int length, Field field) {
    Fields f(in, length);
    uint32_t number = 0;
    uint32_t wire = 0;
    while (f.Next(number, wire)) {
        if (!field(f, number, wire)) {
            return false;
        }
    }
    return !f.Bad();
}

// A field holding a nested message, which `read(in, length)` reads.
template <typename Read>
bool Nested(Fields& f, Read read) {
    int length = 0;
    return f.Length(length) && read(f.Stream(), length);
}

// TensorShapeProto.Dimension: dim_value (1) or dim_param (2).
bool ReadDimension(CodedInputStream& in, int length, int64_t& dim) {
    dim = -1;
    return Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        uint64_t value = 0;
        if (number != 1 || wire != WIRE_VARINT) {
            return f.Skip(wire);
        }
        if (!f.Varint(value)) {
            return false;
        }
        dim = value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
        return true;
    });
}

// TensorShapeProto: repeated dim (1).
bool ReadShape(CodedInputStream& in, int length, std::vector<int64_t>& dims) {
    dims.clear();
    return Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        if (number != 1 || wire != WIRE_BYTES) {
            return f.Skip(wire);
        }
        int64_t dim = -1;
        if (!Nested(f,
                    [&](CodedInputStream& nested, int size) { return ReadDimension(nested, size, dim); })) {
            return false;
        }
        dims.push_back(dim);
        return true;
    });
}

// TypeProto.Tensor: elem_type (1), shape (2).
bool ReadTensorType(CodedInputStream& in, int length, TensorDecl& decl) {
    return Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        uint64_t value = 0;
        if (number == 1 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            decl.elementType = value > INT32_MAX ? 0 : static_cast<int32_t>(value);
            return true;
        }
        if (number == 2 && wire == WIRE_BYTES) {
            decl.hasShape = true;
            return Nested(
                f, [&](CodedInputStream& nested, int size) { return ReadShape(nested, size, decl.dims); });
        }
        return f.Skip(wire);
    });
}

// ValueInfoProto: name (1), type (2) of which tensor_type (1).
bool ReadValueInfo(CodedInputStream& in, int length, TensorDecl& decl) {
    const auto readTensorType = [&](CodedInputStream& nested, int size) {
        return ReadTensorType(nested, size, decl);
    };
    const auto readType = [&](CodedInputStream& nested, int size) {
        return Walk(nested, size, [&](Fields& f, uint32_t number, uint32_t wire) {
            return number == 1 && wire == WIRE_BYTES ? Nested(f, readTensorType) : f.Skip(wire);
        });
    };
    return Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        if (number == 1 && wire == WIRE_BYTES) {
            return f.String(decl.name);
        }
        return number == 2 && wire == WIRE_BYTES ? Nested(f, readType) : f.Skip(wire);
    });
}

// The name (8) of a TensorProto initialiser; its data is skipped, not read.
bool ReadTensorName(CodedInputStream& in, int length, std::string& name) {
    return Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        return number == 8 && wire == WIRE_BYTES ? f.String(name) : f.Skip(wire);
    });
}

// GraphProto: initializer (5), input (11), output (12).
bool ReadGraph(CodedInputStream& in, int length, ModelInfo& info, std::string& why) {
    std::vector<TensorDecl> inputs;
    std::set<std::string> initialised;
    const char* cause = "the graph does not decode";
    const bool read = Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        if ((number != 5 && number != 11 && number != 12) || wire != WIRE_BYTES) {
            return f.Skip(wire);
        }
        return Nested(f, [&](CodedInputStream& nested, int size) {
            if (number == 5) {
                std::string name;
                if (!ReadTensorName(nested, size, name)) {
                    cause = "an initialiser does not decode";
                    return false;
                }
                initialised.insert(name);
                return true;
            }
            TensorDecl decl;
            if (!ReadValueInfo(nested, size, decl)) {
                cause = "a graph input or output does not decode";
                return false;
            }
            (number == 11 ? inputs : info.outputs).push_back(std::move(decl));
            return true;
        });
    });
    if (!read) {
        why = cause;
        return false;
    }
    for (TensorDecl& decl : inputs) {
        if (initialised.count(decl.name) == 0) {
            info.inputs.push_back(std::move(decl));
        }
    }
    return true;
}
// A stream over `size` bytes at `data`; false when they are more than a protobuf stream can hold.
bool StreamSize(size_t size, int& length) {
    if (size > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    length = static_cast<int>(size);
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
    int length = 0;
    if (!StreamSize(size, length)) {
        return false;
    }
    CodedInputStream in(data, length);
    std::vector<int64_t> readDims;
    int32_t readType = 0;
    const bool read = Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        uint64_t value = 0;
        if (number == 1 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            readDims.push_back(static_cast<int64_t>(value));
            return true;
        }
        if (number == 1 && wire == WIRE_BYTES) {  // packed
            return Nested(f, [&](CodedInputStream& nested, int packedLength) {
                Fields packed(nested, packedLength);
                while (!packed.AtEnd()) {
                    if (!packed.Varint(value)) {
                        return false;
                    }
                    readDims.push_back(static_cast<int64_t>(value));
                }
                return true;
            });
        }
        if (number == 2 && wire == WIRE_VARINT) {
            if (!f.Varint(value)) {
                return false;
            }
            readType = value > INT32_MAX ? 0 : static_cast<int32_t>(value);
            return true;
        }
        return f.Skip(wire);
    });
    if (!read) {
        return false;
    }
    dims = std::move(readDims);
    elementType = readType;
    return true;
}

bool ReadModelInfo(const uint8_t* data, size_t size, ModelInfo& info, std::string& why) {
    int length = 0;
    if (!StreamSize(size, length)) {
        why = "the file is larger than a protobuf message can be";
        return false;
    }
    CodedInputStream in(data, length);
    ModelInfo read;
    bool haveGraph = false;
    bool graphRefused = false;
    const bool walked = Walk(in, length, [&](Fields& f, uint32_t number, uint32_t wire) {
        if (number != 7 || wire != WIRE_BYTES) {
            return f.Skip(wire);
        }
        return Nested(f, [&](CodedInputStream& nested, int graphLength) {
            read = ModelInfo();
            graphRefused = !ReadGraph(nested, graphLength, read, why);
            haveGraph = !graphRefused;
            return haveGraph;
        });
    });
    if (graphRefused) {
        return false;
    }
    if (!walked) {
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
