// ONNX models the tests write themselves with ONNX's own protobuf classes (libonnx-dev).
#ifndef VUNA_TEST_ONNX_MODELS_H
#define VUNA_TEST_ONNX_MODELS_H

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vuna::test {

constexpr int CONV_MODEL_CHANNELS = 16;
constexpr int CONV_MODEL_SIZE = 96;
constexpr int CONV_MODEL_LAYERS = 4;

// A float tensor of `dims` named `name`, declared as a graph input or output.
inline void DeclareFloat(::onnx::ValueInfoProto& info, const std::string& name,
                         const std::vector<int64_t>& dims) {
    info.set_name(name);
    auto& tensor = *info.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(::onnx::TensorProto::FLOAT);
    for (int64_t d : dims) {
        tensor.mutable_shape()->add_dim()->set_dim_value(d);
    }
}

inline void Save(const ::onnx::ModelProto& model, const std::string& path) {
    std::ofstream(path, std::ios::binary) << model.SerializeAsString();
}

// CONV_MODEL_LAYERS 3x3 convolutions of CONV_MODEL_CHANNELS channels over a
// 1 x CHANNELS x SIZE x SIZE float input x, into y of the same shape: tens of milliseconds of work a
// call on one core, which the runtimes spread over their threads.
inline void WriteConvModel(const std::string& path) {
    ::onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto& graph = *model.mutable_graph();
    graph.set_name("convs");
    auto& weights = *graph.add_initializer();
    weights.set_name("w");
    weights.set_data_type(::onnx::TensorProto::FLOAT);
    for (int d : {CONV_MODEL_CHANNELS, CONV_MODEL_CHANNELS, 3, 3}) {
        weights.add_dims(d);
    }
    for (int i = 0; i < CONV_MODEL_CHANNELS * CONV_MODEL_CHANNELS * 9; ++i) {
        weights.add_float_data(static_cast<float>((i * 37) % 17 - 8) / 64.0f);
    }
    std::string previous = "x";
    for (int layer = 0; layer < CONV_MODEL_LAYERS; ++layer) {
        auto& node = *graph.add_node();
        node.set_op_type("Conv");
        node.add_input(previous);
        node.add_input("w");
        previous = layer + 1 == CONV_MODEL_LAYERS ? "y" : "h" + std::to_string(layer);
        node.add_output(previous);
        auto& kernel = *node.add_attribute();
        kernel.set_name("kernel_shape");
        kernel.set_type(::onnx::AttributeProto::INTS);
        kernel.add_ints(3);
        kernel.add_ints(3);
        auto& pads = *node.add_attribute();
        pads.set_name("pads");
        pads.set_type(::onnx::AttributeProto::INTS);
        for (int i = 0; i < 4; ++i) {
            pads.add_ints(1);
        }
    }
    const std::vector<int64_t> dims{1, CONV_MODEL_CHANNELS, CONV_MODEL_SIZE, CONV_MODEL_SIZE};
    DeclareFloat(*graph.add_input(), "x", dims);
    DeclareFloat(*graph.add_output(), "y", dims);
    Save(model, path);
}

// y = Neg(Abs(x)) over `elements` floats: the runtime holds the intermediate tensor itself.
inline void WriteChainModel(const std::string& path, int64_t elements) {
    ::onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto& graph = *model.mutable_graph();
    graph.set_name("chain");
    auto& abs = *graph.add_node();
    abs.set_op_type("Abs");
    abs.add_input("x");
    abs.add_output("h");
    auto& neg = *graph.add_node();
    neg.set_op_type("Neg");
    neg.add_input("h");
    neg.add_output("y");
    DeclareFloat(*graph.add_input(), "x", {1, elements});
    DeclareFloat(*graph.add_output(), "y", {1, elements});
    Save(model, path);
}

}  // namespace vuna::test

#endif  // VUNA_TEST_ONNX_MODELS_H
