/*
 * The declared inputs and outputs of an ONNX model, read straight from its protobuf bytes: names,
 * element types and shapes of the graph's inputs (those not fed by an initializer) and outputs.
 * The reader follows only the fields it needs and checks every length against the bytes it has;
 * it never reads outside them, whatever the file holds.
 */
#ifndef AIENGINE_ONNX_MODEL_INFO_H
#define AIENGINE_ONNX_MODEL_INFO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aiengine::onnx {

// Element types as ONNX numbers them (TensorProto.DataType).
enum OnnxElementType : int32_t {
    ONNX_FLOAT = 1,
    ONNX_UINT8 = 2,
    ONNX_INT8 = 3,
    ONNX_INT32 = 6,
    ONNX_INT64 = 7,
};

struct TensorDecl {
    std::string name;
    int32_t elementType = 0;    // 0 when the model does not say
    bool hasShape = false;      // a shape is declared at all
    std::vector<int64_t> dims;  // -1 for a dimension without a fixed value
    bool StaticShape() const;   // a declared shape whose every dimension is fixed
};

struct ModelInfo {
    std::vector<TensorDecl> inputs;   // in the graph's order, initialisers left out
    std::vector<TensorDecl> outputs;  // in the graph's order
};

// The dimensions (1) and element type (2) of a serialised TensorProto, such as the ONNX test
// suite's .pb files; false when the bytes do not decode.
bool ReadTensorHeader(const uint8_t* data, size_t size, std::vector<int64_t>& dims, int32_t& elementType);

// Fills `info` from the model bytes; false with `why` set when they are no ONNX model with a graph.
bool ReadModelInfo(const uint8_t* data, size_t size, ModelInfo& info, std::string& why);

}  // namespace aiengine::onnx

#endif
