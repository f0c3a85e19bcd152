#include "conv_model.h"

#include <cstring>

namespace vuna::bench {
namespace {

// The protobuf wire format, only as much of it as a model needs.
class Message {
public:
    Message& Varint(uint32_t field, uint64_t value) {
        Key(field, 0);
        Raw(value);
        return *this;
    }
    Message& Bytes(uint32_t field, const std::string& bytes) {
        Key(field, 2);
        Raw(bytes.size());
        out_ += bytes;
        return *this;
    }
    Message& Sub(uint32_t field, const Message& message) { return Bytes(field, message.out_); }
    const std::string& Encoded() const { return out_; }

private:
    void Key(uint32_t field, uint32_t wire) { Raw((static_cast<uint64_t>(field) << 3) | wire); }
    void Raw(uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
            value >>= 7;
        }
        out_.push_back(static_cast<char>(value));
    }
    std::string out_;
};

constexpr int ONNX_FLOAT = 1;
constexpr int ATTRIBUTE_INTS = 7;

// Deterministic values in [-scale, scale).
class Values {
public:
    explicit Values(uint32_t seed) : state_(seed) {}
    float Next(float scale) {
        state_ = state_ * 1664525u + 1013904223u;
        return (static_cast<float>(state_ >> 8) / 16777216.0f * 2.0f - 1.0f) * scale;
    }

private:
    uint32_t state_;
};

Message Tensor(const std::string& name, const std::vector<int64_t>& dims, Values& values, float scale) {
    Message t;
    size_t count = 1;
    for (int64_t d : dims) {
        t.Varint(1, static_cast<uint64_t>(d));
        count *= static_cast<size_t>(d);
    }
    std::string raw(count * sizeof(float), '\0');
    for (size_t i = 0; i < count; ++i) {
        const float v = values.Next(scale);
        std::memcpy(&raw[i * sizeof(float)], &v, sizeof(float));
    }
    t.Varint(2, ONNX_FLOAT).Bytes(8, name).Bytes(9, raw);
    return t;
}

Message Ints(const std::string& name, const std::vector<int64_t>& values) {
    Message a;
    a.Bytes(1, name);
    for (int64_t v : values) {
        a.Varint(8, static_cast<uint64_t>(v));
    }
    a.Varint(20, ATTRIBUTE_INTS);
    return a;
}

Message ValueInfo(const std::string& name, const std::vector<int64_t>& dims) {
    Message shape;
    for (int64_t d : dims) {
        shape.Sub(1, Message().Varint(1, static_cast<uint64_t>(d)));
    }
    Message tensorType;
    tensorType.Varint(1, ONNX_FLOAT).Sub(2, shape);
    Message type;
    type.Sub(1, tensorType);
    Message info;
    info.Bytes(1, name).Sub(2, type);
    return info;
}

}  // namespace

std::string ConvModel::Bytes() {
    struct Layer {
        int in;
        int out;
        int kernel;
        int stride;
    };
    const Layer layers[] = {{3, 16, 3, 1}, {16, 16, 3, 1}, {16, 16, 3, 2}, {16, OUTPUT_CHANNELS, 3, 1}};
    Values values(20261224u);
    Message graph;
    std::string previous = "input";
    int index = 0;
    for (const Layer& layer : layers) {
        const std::string n = std::to_string(index++);
        const std::string w = "w" + n;
        const std::string b = "b" + n;
        const std::string conv = "conv" + n;
        const std::string relu = index == 4 ? "output" : "relu" + n;
        const int pad = layer.kernel / 2;
        Message convNode;
        convNode.Bytes(1, previous).Bytes(1, w).Bytes(1, b).Bytes(2, conv).Bytes(3, conv).Bytes(4, "Conv");
        convNode.Sub(5, Ints("kernel_shape", {layer.kernel, layer.kernel}));
        convNode.Sub(5, Ints("pads", {pad, pad, pad, pad}));
        convNode.Sub(5, Ints("strides", {layer.stride, layer.stride}));
        graph.Sub(1, convNode);
        Message reluNode;
        reluNode.Bytes(1, conv).Bytes(2, relu).Bytes(3, "relu" + n).Bytes(4, "Relu");
        graph.Sub(1, reluNode);
        const float scale = 1.0f / static_cast<float>(layer.in * layer.kernel * layer.kernel);
        graph.Sub(5, Tensor(w, {layer.out, layer.in, layer.kernel, layer.kernel}, values, 2.0f * scale));
        graph.Sub(5, Tensor(b, {layer.out}, values, 0.1f));
        previous = relu;
    }
    graph.Bytes(2, "vuna_bench_conv");
    graph.Sub(11, ValueInfo("input", {1, INPUT_CHANNELS, INPUT_SIZE, INPUT_SIZE}));
    graph.Sub(12, ValueInfo("output", {1, OUTPUT_CHANNELS, OUTPUT_SIZE, OUTPUT_SIZE}));
    Message opset;
    opset.Bytes(1, "").Varint(2, 11);
    Message model;
    model.Varint(1, 7).Bytes(2, "vuna_bench").Sub(7, graph).Sub(8, opset);
    return model.Encoded();
}

std::vector<float> ConvModel::Input() {
    Values values(7u);
    std::vector<float> input(static_cast<size_t>(INPUT_CHANNELS) * INPUT_SIZE * INPUT_SIZE);
    for (float& v : input) {
        v = values.Next(1.0f);
    }
    return input;
}

}  // namespace vuna::bench
