// A generated model (conv_model.h) in process with OpenCV DNN or with ONNX Runtime, as the onnx
// engine runs it with either runtime, and through the road: one initialised onnx client with its NN
// buffers.
#ifndef VUNA_BENCH_ONNX_SESSION_H
#define VUNA_BENCH_ONNX_SESSION_H

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include "conv_model.h"
#include "engine_service.h"
#include "engine_tensor.h"

#include "ort_session.h"

namespace vuna::bench {

// The model in process, its input set; empty `error` on success.
struct LocalNet {
    cv::dnn::Net net;
    cv::Mat input;
    std::string error;

    explicit LocalNet(const NetModel& model) {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
        const std::string bytes = model.bytes();
        std::vector<float> values = model.input();
        const int shape[4] = {1, model.inputChannels, model.inputSize, model.inputSize};
        try {
            net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
            input = cv::Mat(4, shape, CV_32F);
            std::memcpy(input.data, values.data(), values.size() * sizeof(float));
        } catch (const cv::Exception& e) {
            error = e.what();
        }
    }
    // One inference; the output, or an empty Mat when OpenCV fails.
    cv::Mat Run() {
        try {
            net.setInput(input, "input");
            return net.forward("output");
        } catch (const cv::Exception& e) {
            error = e.what();
            return cv::Mat();
        }
    }
};

// The build tree's staged ONNX Runtime, the copy the suite's server loads into its onnx engines:
// VUNA_BENCH_ORT_IN_BUILD, relative to the folder of this program.
inline std::string StagedOnnxRuntime() {
    return aiengine::onnx::FindOnnxRuntime({VUNA_BENCH_ORT_IN_BUILD});
}

// The model in process with ONNX Runtime: a session made with the onnx engine's own options
// (ort_session.h) and `threads` threads, run with I/O binding over page-aligned input and output
// memory, as the engine runs it over the client's buffers. Empty `error` on success.
struct OrtNet {
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<aiengine::onnx::OrtModelSession> session;
    std::unique_ptr<float, Free> input;
    std::unique_ptr<float, Free> output;
    std::vector<aiengine::onnx::OrtTensorView> inputs;
    std::vector<aiengine::onnx::OrtTensorView> outputs;
    std::string error;

    OrtNet(const NetModel& model, int threads) {
        const OrtApi* api = aiengine::onnx::LoadOnnxRuntime(StagedOnnxRuntime(), error);
        if (api == nullptr) {
            return;
        }
        const std::string bytes = model.bytes();
        session = aiengine::onnx::OrtModelSession::Create(api, bytes.data(), bytes.size(), threads, error);
        if (session == nullptr) {
            return;
        }
        const std::vector<float> values = model.input();
        const size_t inputBytes = values.size() * sizeof(float);
        input.reset(Aligned(inputBytes));
        output.reset(Aligned(model.OutputBytes()));
        if (input == nullptr || output == nullptr) {
            error = "no memory for the tensors";
            return;
        }
        std::memcpy(input.get(), values.data(), inputBytes);
        std::memset(output.get(), 0, model.OutputBytes());
        constexpr int32_t FLOAT = 1;  // TensorProto's FLOAT
        inputs.push_back(
            {FLOAT, {1, model.inputChannels, model.inputSize, model.inputSize}, input.get(), inputBytes});
        outputs.push_back({FLOAT,
                           {1, model.outputChannels, model.outputSize, model.outputSize},
                           output.get(),
                           model.OutputBytes()});
    }
    // One inference into `output`; false with `error` set when ONNX Runtime fails it.
    bool Run() { return session != nullptr && session->Run(inputs, outputs, error); }

private:
    static float* Aligned(size_t bytes) {
        constexpr size_t PAGE = 4096;
        return static_cast<float*>(std::aligned_alloc(PAGE, (bytes + PAGE - 1) / PAGE * PAGE));
    }
};

// The onnx engine's two runtimes, as cfgPara "runtime" names them.
constexpr char RUNTIME_OPENCV[] = "opencv";
constexpr char RUNTIME_ORT[] = "onnxruntime";

// One initialised onnx client with its NN buffers, on the server AIENGINE_RUNTIME_DIR names.
struct RoadSession {
    std::shared_ptr<IEngineService> client;
    std::shared_ptr<INeuralNetworkBuffer> in;
    std::shared_ptr<INeuralNetworkBuffer> out;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;

    // The engine runs the model with `runtime` (RUNTIME_OPENCV or RUNTIME_ORT); `threads` 0 leaves
    // its "threads" unset. Empty on success, otherwise what failed.
    std::string Open(const NetModel& model, int threads, const char* runtime) {
        CreateEngineClient("onnx", "libaiengine_plugin_onnx.so", client);
        Context config{{"model", model.fileName}, {"runtime", runtime}};
        if (threads > 0) {
            config.Set("threads", std::to_string(threads));
        }
        if (client == nullptr || client->Init(config) != 0) {
            return std::string("the onnx client could not be initialised with runtime ") + runtime;
        }
        // The engine names the runtime it runs the model with in the outPara of a "describe" call.
        Context description;
        const int described = client->Process({{"describe", ""}}, {}, {}, description);
        const std::string* ran = description.Find("runtime");
        if (described != 0 || ran == nullptr || *ran != runtime) {
            return std::string("the onnx engine does not describe its runtime as ") + runtime;
        }
        VUNA_CreateNeuralNetworkBuffer(1, model.inputChannels, model.inputSize, model.inputSize,
                                       DATA_TYPE_FLOAT32, in);
        VUNA_CreateNeuralNetworkBuffer(1, model.outputChannels, model.outputSize, model.outputSize,
                                       DATA_TYPE_FLOAT32, out);
        if (in == nullptr || out == nullptr) {
            return "NN buffer creation failed";
        }
        const std::vector<float> values = model.input();
        std::memcpy(in->Data(), values.data(), values.size() * sizeof(float));
        std::memset(out->Data(), 0, out->Size());  // the server maps only memory that is there
        std::string converted;
        inputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({in}, converted);
        outputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({out}, converted);
        return std::string();
    }
};

}  // namespace vuna::bench

#endif
