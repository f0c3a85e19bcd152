/*
 * Builds small convolution networks as serialised ONNX models, with an input tensor for each.
 * ChainBytes turns a list of Layer entries into Conv and Relu nodes, feeding the output name of
 * one pair to the next, and draws weights and biases from one seeded Values stream, so the bytes
 * depend on the order of the draws. ConvNet and FaceNet wrap the two models in NetModel tables of
 * sizes and function pointers, which lets callers handle either alike.
 */
#include "conv_model.h"

#include <onnx/onnx_pb.h>

#include <cstring>

namespace vuna::bench {
namespace {

// Deterministic values in [-scale, scale).
class Values {
public:
    explicit Values(uint32_t seed) : state_(seed) {}
    // The state wraps modulo 2^32. Its upper 24 bits fit a float exactly, so the value before
    // scaling stays below 1: a state of 0x80000000 gives 8388608 / 16777216 = 0.5 and thus 0.
    float Next(float scale) {
        state_ = state_ * 1664525u + 1013904223u;
        return (static_cast<float>(state_ >> 8) / 16777216.0f * 2.0f - 1.0f) * scale;
    }

private:
    uint32_t state_;
};

void AddTensor(onnx::GraphProto& graph, const std::string& name, const std::vector<int64_t>& dims,
               Values& values, float scale) {
    onnx::TensorProto& t = *graph.add_initializer();
    size_t count = 1;
    for (int64_t d : dims) {
        t.add_dims(d);
        count *= static_cast<size_t>(d);
    }
    // Dims of {16, 3, 3, 3} come to 432 values, so 1728 raw bytes.
    std::string raw(count * sizeof(float), '\0');
    for (size_t i = 0; i < count; ++i) {
        const float v = values.Next(scale);
        std::memcpy(&raw[i * sizeof(float)], &v, sizeof(float));
    }
    t.set_data_type(onnx::TensorProto::FLOAT);
    t.set_name(name);
    t.set_raw_data(std::move(raw));
}

void AddInts(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values) {
    onnx::AttributeProto& a = *node.add_attribute();
    a.set_name(name);
    for (int64_t v : values) {
        a.add_ints(v);
    }
    a.set_type(onnx::AttributeProto::INTS);
}

void SetValueInfo(onnx::ValueInfoProto& info, const std::string& name, const std::vector<int64_t>& dims) {
    info.set_name(name);
    onnx::TypeProto::Tensor& tensorType = *info.mutable_type()->mutable_tensor_type();
    tensorType.set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) {
        tensorType.mutable_shape()->add_dim()->set_dim_value(d);
    }
}

struct Layer {
    int in;
    int out;
    int kernel;
    int stride;
};

// The chain of `layers` (each a convolution and a ReLU) over 1 x inputChannels x inputSize^2.
std::string ChainBytes(const char* name, int inputChannels, int inputSize, const std::vector<Layer>& layers,
                       int outputSize) {
    Values values(20261224u);
    onnx::ModelProto model;
    onnx::GraphProto& graph = *model.mutable_graph();
    std::string previous = "input";
    for (size_t index = 0; index < layers.size(); ++index) {
        const Layer& layer = layers[index];
        const std::string n = std::to_string(index);
        const std::string w = "w" + n;
        const std::string b = "b" + n;
        const std::string conv = "conv" + n;
        // The last ReLU takes the graph's declared output name, which ties the chain to the value
        // info set below.
        const std::string relu = index + 1 == layers.size() ? "output" : "relu" + n;
        // Half the odd kernel keeps the size at stride 1, (224 + 2 - 3) / 1 + 1 = 224, and halves
        // an even size at stride 2, (224 + 2 - 3) / 2 + 1 = 112 with the division rounded down.
        const int pad = layer.kernel / 2;
        onnx::NodeProto& convNode = *graph.add_node();
        for (const std::string& input : {previous, w, b}) {
            convNode.add_input(input);
        }
        convNode.add_output(conv);
        convNode.set_name(conv);
        convNode.set_op_type("Conv");
        AddInts(convNode, "kernel_shape", {layer.kernel, layer.kernel});
        AddInts(convNode, "pads", {pad, pad, pad, pad});
        AddInts(convNode, "strides", {layer.stride, layer.stride});
        onnx::NodeProto& reluNode = *graph.add_node();
        reluNode.add_input(conv);
        reluNode.add_output(relu);
        reluNode.set_name("relu" + n);
        reluNode.set_op_type("Relu");
        // Dividing by the number of inputs per output value limits growth through the chain: 3
        // channels under a 3x3 kernel give 27, so weights stay within 2/27 and their magnitudes
        // sum to at most 2.
        const float scale = 1.0f / static_cast<float>(layer.in * layer.kernel * layer.kernel);
        AddTensor(graph, w, {layer.out, layer.in, layer.kernel, layer.kernel}, values, 2.0f * scale);
        AddTensor(graph, b, {layer.out}, values, 0.1f);
        previous = relu;
    }
    graph.set_name(name);
    SetValueInfo(*graph.add_input(), "input", {1, inputChannels, inputSize, inputSize});
    // Nothing here derives outputSize from the strides, so a changed layer list needs a matching
    // constant in the header.
    SetValueInfo(*graph.add_output(), "output", {1, layers.back().out, outputSize, outputSize});
    // The weights are initializers without being graph inputs, which ONNX permits from IR version
    // 4 on.
    model.set_ir_version(7);
    model.set_producer_name("vuna_bench");
    onnx::OperatorSetIdProto& opset = *model.add_opset_import();
    opset.set_domain("");
    opset.set_version(11);
    return model.SerializeAsString();
}

// A fresh generator per call makes the input repeatable and independent of the weight stream.
std::vector<float> FixedInput(size_t count) {
    Values values(7u);
    std::vector<float> input(count);
    for (float& v : input) {
        v = values.Next(1.0f);
    }
    return input;
}

}  // namespace

std::string ConvModel::Bytes() {
    return ChainBytes("vuna_bench_conv", INPUT_CHANNELS, INPUT_SIZE,
                      {{3, 16, 3, 1}, {16, 16, 3, 1}, {16, 16, 3, 2}, {16, OUTPUT_CHANNELS, 3, 1}},
                      OUTPUT_SIZE);
}

std::vector<float> ConvModel::Input() {
    return FixedInput(static_cast<size_t>(INPUT_CHANNELS) * INPUT_SIZE * INPUT_SIZE);
}

std::string FaceModel::Bytes() {
    return ChainBytes("vuna_bench_face", INPUT_CHANNELS, INPUT_SIZE,
                      {{3, 24, 5, 2},
                       {24, 24, 3, 1},
                       {24, 48, 3, 2},
                       {48, 48, 3, 1},
                       {48, 64, 3, 2},
                       {64, 64, 3, 1},
                       {64, OUTPUT_CHANNELS, 1, 1}},
                      OUTPUT_SIZE);
}

std::vector<float> FaceModel::Input() {
    return FixedInput(static_cast<size_t>(INPUT_CHANNELS) * INPUT_SIZE * INPUT_SIZE);
}

const NetModel& ConvNet() {
    // Built on first use and kept until exit, so the returned reference stays valid; the model
    // bytes are generated anew on a call through bytes.
    static const NetModel model{
        CONV_MODEL_NAME,        ConvModel::INPUT_CHANNELS, ConvModel::INPUT_SIZE, ConvModel::OUTPUT_CHANNELS,
        ConvModel::OUTPUT_SIZE, ConvModel::Bytes,          ConvModel::Input};
    return model;
}

const NetModel& FaceNet() {
    static const NetModel model{
        FACE_MODEL_NAME,        FaceModel::INPUT_CHANNELS, FaceModel::INPUT_SIZE, FaceModel::OUTPUT_CHANNELS,
        FaceModel::OUTPUT_SIZE, FaceModel::Bytes,          FaceModel::Input};
    return model;
}

}  // namespace vuna::bench
