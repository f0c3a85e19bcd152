// ONNX models the tests and the benchmarks write themselves with ONNX's own protobuf classes
// (libonnx-dev).
#ifndef VUNA_TEST_ONNX_MODELS_H
#define VUNA_TEST_ONNX_MODELS_H

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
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

// Deterministic values in [-scale, scale): the same sequence from the same seed on every run.
class FixedValues {
public:
    explicit FixedValues(uint32_t seed) : state_(seed) {}
    float Next(float scale) {
        state_ = state_ * 1664525u + 1013904223u;
        return (static_cast<float>(state_ >> 8) / 16777216.0f * 2.0f - 1.0f) * scale;
    }

private:
    uint32_t state_;
};

// One convolution of a chain: `in` to `out` channels, a square `kernel` padded by half its size on
// every side, `stride` in both directions.
struct ConvLayer {
    int in;
    int out;
    int kernel;
    int stride;
};

// A chain of convolutions, each followed by a ReLU, over a float32 NCHW input "input" of
// 1 x inputChannels x inputSize^2, into "output" (the last ReLU) of
// 1 x layers.back().out x outputSize^2. Weights are pseudo-random within +-2 / (in * kernel^2),
// biases within +-biasScale (all zero for 0: zeros in, zeros out): every build writes the same
// bytes.
struct ConvChain {
    const char* name;      // of the graph
    const char* producer;  // the model's producer_name
    int inputChannels;
    int inputSize;
    std::vector<ConvLayer> layers;
    int outputSize;
    float biasScale;
};

namespace detail {

inline void AddFixedTensor(::onnx::GraphProto& graph, const std::string& name,
                           const std::vector<int64_t>& dims, FixedValues& values, float scale) {
    ::onnx::TensorProto& t = *graph.add_initializer();
    size_t count = 1;
    for (int64_t d : dims) {
        t.add_dims(d);
        count *= static_cast<size_t>(d);
    }
    std::string raw(count * sizeof(float), '\0');
    for (size_t i = 0; i < count; ++i) {
        const float v = values.Next(scale);
        std::memcpy(&raw[i * sizeof(float)], &v, sizeof(float));
    }
    t.set_data_type(::onnx::TensorProto::FLOAT);
    t.set_name(name);
    t.set_raw_data(std::move(raw));
}

inline void AddInts(::onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values) {
    ::onnx::AttributeProto& a = *node.add_attribute();
    a.set_name(name);
    for (int64_t v : values) {
        a.add_ints(v);
    }
    a.set_type(::onnx::AttributeProto::INTS);
}

}  // namespace detail

// The serialised ModelProto of `chain` (ONNX IR 7, opset 11).
inline std::string ConvChainBytes(const ConvChain& chain) {
    FixedValues values(20261224u);
    ::onnx::ModelProto model;
    ::onnx::GraphProto& graph = *model.mutable_graph();
    std::string previous = "input";
    for (size_t index = 0; index < chain.layers.size(); ++index) {
        const ConvLayer& layer = chain.layers[index];
        const std::string n = std::to_string(index);
        const std::string w = "w" + n;
        const std::string b = "b" + n;
        const std::string conv = "conv" + n;
        const std::string relu = index + 1 == chain.layers.size() ? "output" : "relu" + n;
        const int pad = layer.kernel / 2;
        ::onnx::NodeProto& convNode = *graph.add_node();
        for (const std::string& input : {previous, w, b}) {
            convNode.add_input(input);
        }
        convNode.add_output(conv);
        convNode.set_name(conv);
        convNode.set_op_type("Conv");
        detail::AddInts(convNode, "kernel_shape", {layer.kernel, layer.kernel});
        detail::AddInts(convNode, "pads", {pad, pad, pad, pad});
        detail::AddInts(convNode, "strides", {layer.stride, layer.stride});
        ::onnx::NodeProto& reluNode = *graph.add_node();
        reluNode.add_input(conv);
        reluNode.add_output(relu);
        reluNode.set_name("relu" + n);
        reluNode.set_op_type("Relu");
        const float scale = 1.0f / static_cast<float>(layer.in * layer.kernel * layer.kernel);
        detail::AddFixedTensor(graph, w, {layer.out, layer.in, layer.kernel, layer.kernel}, values,
                               2.0f * scale);
        detail::AddFixedTensor(graph, b, {layer.out}, values, chain.biasScale);
        previous = relu;
    }
    graph.set_name(chain.name);
    DeclareFloat(*graph.add_input(), "input", {1, chain.inputChannels, chain.inputSize, chain.inputSize});
    DeclareFloat(*graph.add_output(), "output",
                 {1, chain.layers.back().out, chain.outputSize, chain.outputSize});
    model.set_ir_version(7);
    model.set_producer_name(chain.producer);
    ::onnx::OperatorSetIdProto& opset = *model.add_opset_import();
    opset.set_domain("");
    opset.set_version(11);
    return model.SerializeAsString();
}

// CONV_MODEL_LAYERS 3x3 convolutions (each with a ReLU, without bias) of CONV_MODEL_CHANNELS
// channels over a 1 x CHANNELS x SIZE x SIZE float input, into an output of the same shape: tens
// of milliseconds of work a call on one core, which the runtimes spread over their threads.
inline void WriteConvModel(const std::string& path) {
    constexpr ConvLayer LAYER{CONV_MODEL_CHANNELS, CONV_MODEL_CHANNELS, 3, 1};
    const ConvChain chain{"convs",
                          "vuna_test",
                          CONV_MODEL_CHANNELS,
                          CONV_MODEL_SIZE,
                          std::vector<ConvLayer>(CONV_MODEL_LAYERS, LAYER),
                          CONV_MODEL_SIZE,
                          0.0f};
    std::ofstream(path, std::ios::binary) << ConvChainBytes(chain);
}

// y = ReduceMax(Reshape(Concat(x, x, x, x), [4, n]), axis 0) over x and y of 1 x `elements`
// floats (y equals x): the runtime holds a tensor of its own four times the size of x, whatever
// it reuses or does in place.
inline void WriteWideningModel(const std::string& path, int64_t elements) {
    ::onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto& graph = *model.mutable_graph();
    graph.set_name("widening");
    auto& concat = *graph.add_node();
    concat.set_op_type("Concat");
    for (int i = 0; i < 4; ++i) {
        concat.add_input("x");
    }
    concat.add_output("wide");
    auto& axis = *concat.add_attribute();
    axis.set_name("axis");
    axis.set_type(::onnx::AttributeProto::INT);
    axis.set_i(1);
    ::onnx::TensorProto& shape = *graph.add_initializer();
    shape.set_name("rows");
    shape.set_data_type(::onnx::TensorProto::INT64);
    shape.add_dims(2);
    shape.add_int64_data(4);
    shape.add_int64_data(elements);
    auto& reshape = *graph.add_node();
    reshape.set_op_type("Reshape");
    reshape.add_input("wide");
    reshape.add_input("rows");
    reshape.add_output("stacked");
    auto& reduce = *graph.add_node();
    reduce.set_op_type("ReduceMax");
    reduce.add_input("stacked");
    reduce.add_output("y");
    auto& axes = *reduce.add_attribute();
    axes.set_name("axes");
    axes.set_type(::onnx::AttributeProto::INTS);
    axes.add_ints(0);
    DeclareFloat(*graph.add_input(), "x", {1, elements});
    DeclareFloat(*graph.add_output(), "y", {1, elements});
    Save(model, path);
}

}  // namespace vuna::test

#endif  // VUNA_TEST_ONNX_MODELS_H
