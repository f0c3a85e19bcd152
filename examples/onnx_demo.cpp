/*
 * vuna_onnx_demo MODEL DATA_DIR: one ONNX model through the road. MODEL is a model file name in
 * the server's model directory; DATA_DIR holds input_0.pb and output_0.pb, the input and the
 * expected output of the ONNX backend test suite (float32 tensors of rank 4 or less, read with
 * OpenCV's TensorProto reader; a tensor of rank 1 comes back as a column). Runs the
 * model on the server's onnx engine with NN buffers and checks the output against the expected
 * one (rtol 1e-3, atol 1e-5). Exit status 0 when it matches.
 *
 * Nothing runs in this process: the suite's expected output is the reference, whichever runtime
 * the engine computed with. The line printed names that runtime as the engine reports it (the
 * "runtime" of its reply to a Process whose inPara holds "describe": "onnxruntime" by default,
 * "opencv" when the configuration asks for it).
 */
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "demo_advice.h"
#include "engine_result.h"
#include "engine_service.h"
#include "engine_tensor.h"

namespace {

// A float32 TensorProto: its dimensions and values (raw_data or float_data).
struct FloatTensor {
    std::vector<uint32_t> dims;
    std::vector<float> values;
};

// Reads a float32 tensor of rank 4 or less with OpenCV's reader of serialised TensorProtos.
bool ReadFloatTensor(const std::string& path, FloatTensor& tensor) {
    cv::Mat mat;
    try {
        mat = cv::dnn::readTensorFromONNX(path);
    } catch (const cv::Exception&) {
        return false;
    }
    if (mat.empty() || mat.type() != CV_32F || mat.dims > 4 || !mat.isContinuous()) {
        return false;
    }
    tensor.dims.assign(mat.size.p, mat.size.p + mat.dims);
    const auto* values = mat.ptr<float>();
    tensor.values.assign(values, values + mat.total());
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
    const int32_t initResult = client ? client->Init(vuna::Context{{"model", model}}) : vuna::ENGINE_E_CLIENT;
    if (initResult != 0) {
        std::cerr << "onnx demo: the onnx engine did not take model " << model << ": "
                  << vuna::EngineResultName(initResult) << "\n";
        demo::PrintAdvice(std::cerr, "onnx demo", initResult);
        return 1;
    }
    // What the engine runs the model with; a describe call carries no tensors and runs nothing.
    vuna::Context description;
    const int32_t described = client->Process(vuna::Context{{"describe", ""}}, {}, {}, description);
    const std::string* runtimeName = description.Find("runtime");
    const std::string runtime = described == 0 && runtimeName != nullptr ? *runtimeName : "not reported";
    auto in = BufferOf(input.dims);
    auto out = BufferOf(expected.dims);
    if (!in || !out || in->Size() != input.values.size() * 4 || out->Size() != expected.values.size() * 4) {
        std::cerr << "onnx demo: NN buffers of the suite's shapes could not be made\n";
        return 1;
    }
    std::memcpy(in->Data(), input.values.data(), in->Size());
    std::memset(out->Data(), 0, out->Size());
    // The descriptions let the engine check each buffer's DataType and dimensions against the model.
    std::string inDescription;
    std::string outDescription;
    auto inputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({in}, inDescription);
    auto outputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({out}, outDescription);
    vuna::Context outPara;
    const int32_t result = client->Process(
        vuna::Context{{"inputDescription", inDescription}, {"outputDescription", outDescription}}, inputs,
        outputs, outPara);
    if (result != 0) {
        std::cerr << "onnx demo: Process returned " << result << " " << vuna::EngineResultName(result)
                  << "\n";
        demo::PrintAdvice(std::cerr, "onnx demo", result);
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
    const std::string* type = outPara.Find("output.0.dataType");
    std::cout << "onnx demo: " << model << " on the server's onnx engine (runtime " << runtime << "): input "
              << Shape(input.dims) << ", output " << (shape != nullptr ? *shape : "?") << " of DataType "
              << (type != nullptr ? *type : "?") << "; " << expected.values.size() - wrong << " of "
              << expected.values.size() << " values match the suite's expected output (largest difference "
              << worst << ")\n";
    return wrong == 0 ? 0 : 1;
}
