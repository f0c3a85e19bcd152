/*
 * vuna_onnx_demo MODEL DATA_DIR: one ONNX model through the road. MODEL is a model file name in
 * the server's model directory; DATA_DIR holds input_0.pb and output_0.pb, the input and the
 * expected output of the ONNX backend test suite (float32 tensors of rank 4 or less). Runs the
 * model on the server's onnx engine with NN buffers and checks the output against the expected
 * one (rtol 1e-3, atol 1e-5). Exit status 0 when it matches.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"

namespace {

// A float32 TensorProto: its dimensions and values (raw_data or float_data).
struct FloatTensor {
    std::vector<uint32_t> dims;
    std::vector<float> values;
};

bool Varint(const std::string& b, size_t& pos, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
        const auto byte = static_cast<uint8_t>(b[pos++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// Reads the fields a float tensor needs: dims (1), data_type (2), float_data (4), raw_data (9).
bool ReadFloatTensor(const std::string& path, FloatTensor& tensor) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    uint64_t type = 0;
    std::string raw;
    while (pos < b.size()) {
        uint64_t key = 0;
        uint64_t value = 0;
        if (!Varint(b, pos, key)) {
            return false;
        }
        const uint64_t field = key >> 3;
        const uint64_t wire = key & 7;
        if (wire == 0) {
            if (!Varint(b, pos, value)) {
                return false;
            }
            if (field == 1) {
                tensor.dims.push_back(static_cast<uint32_t>(value));
            } else if (field == 2) {
                type = value;
            }
        } else if (wire == 2) {
            if (!Varint(b, pos, value) || value > b.size() - pos) {
                return false;
            }
            const std::string bytes = b.substr(pos, value);
            pos += value;
            if (field == 9 || field == 4) {
                raw += bytes;
            } else if (field == 1) {
                size_t p = 0;
                uint64_t dim = 0;
                while (p < bytes.size() && Varint(bytes, p, dim)) {
                    tensor.dims.push_back(static_cast<uint32_t>(dim));
                }
            }
        } else if (wire == 5 && field == 4 && pos + 4 <= b.size()) {
            raw += b.substr(pos, 4);
            pos += 4;
        } else {
            return false;
        }
    }
    if (type != 1 || tensor.dims.size() > 4 || raw.size() % 4 != 0) {
        return false;
    }
    tensor.values.resize(raw.size() / 4);
    std::memcpy(tensor.values.data(), raw.data(), raw.size());
    return true;
}

std::shared_ptr<vuna::INeuralNetworkBuffer> BufferOf(const std::vector<uint32_t>& dims) {
    std::vector<uint32_t> four(4 - dims.size(), 1u);
    four.insert(four.end(), dims.begin(), dims.end());
    std::shared_ptr<vuna::INeuralNetworkBuffer> buffer;
    vuna::VUNA_CreateNeuralNetworkBufferWithDims(four, vuna::DATA_TYPE_FLOAT32, buffer);
    return buffer;
}

std::string Shape(const std::vector<uint32_t>& dims) {
    std::string text;
    for (uint32_t d : dims) {
        text += (text.empty() ? "" : "x") + std::to_string(d);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vuna_onnx_demo MODEL DATA_DIR\n";
        return 2;
    }
    const std::string model = argv[1];
    const std::string data = argv[2];
    FloatTensor input;
    FloatTensor expected;
    if (!ReadFloatTensor(data + "/input_0.pb", input) || !ReadFloatTensor(data + "/output_0.pb", expected)) {
        std::cerr << "onnx demo: " << data << " holds no float32 input_0.pb and output_0.pb\n";
        return 1;
    }
    std::shared_ptr<vuna::IEngineService> client;
    vuna::CreateEngineClient("onnx", "libaiengine_plugin_onnx.so", client);
    if (!client || client->Init(vuna::Context{{"model", model}}) != 0) {
        std::cerr << "onnx demo: the onnx engine did not take model " << model << "\n";
        return 1;
    }
    auto in = BufferOf(input.dims);
    auto out = BufferOf(expected.dims);
    if (!in || !out || in->Size() != input.values.size() * 4 || out->Size() != expected.values.size() * 4) {
        std::cerr << "onnx demo: NN buffers of the suite's shapes could not be made\n";
        return 1;
    }
    std::memcpy(in->Data(), input.values.data(), in->Size());
    std::memset(out->Data(), 0, out->Size());
    std::string description;
    auto inputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({in}, description);
    auto outputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({out}, description);
    vuna::Context outPara;
    const int32_t result = client->Process(vuna::Context{}, inputs, outputs, outPara);
    if (result != 0) {
        std::cerr << "onnx demo: Process returned " << result << "\n";
        return 1;
    }
    const auto* values = static_cast<const float*>(out->Data());
    double worst = 0;
    size_t wrong = 0;
    for (size_t i = 0; i < expected.values.size(); ++i) {
        const double diff = std::fabs(static_cast<double>(values[i]) - expected.values[i]);
        worst = std::max(worst, diff);
        wrong += diff <= 1e-5 + 1e-3 * std::fabs(expected.values[i]) ? 0 : 1;
    }
    const std::string* shape = outPara.Find("output.0.shape");
    const std::string* type = outPara.Find("output.0.type");
    std::cout << "onnx demo: " << model << " on the server's onnx engine: input " << Shape(input.dims)
              << ", output " << (shape != nullptr ? *shape : "?") << " of DataType "
              << (type != nullptr ? *type : "?") << "; " << expected.values.size() - wrong << " of "
              << expected.values.size() << " values match the suite's expected output (largest difference "
              << worst << ")\n";
    return wrong == 0 ? 0 : 1;
}
