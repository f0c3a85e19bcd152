// A generated model (conv_model.h) in process with OpenCV DNN, as the onnx engine runs it, and
// through the road: one initialised onnx client with its NN buffers.
#ifndef VUNA_BENCH_ONNX_SESSION_H
#define VUNA_BENCH_ONNX_SESSION_H

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conv_model.h"
#include "engine_service.h"
#include "engine_tensor.h"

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

// One initialised onnx client with its NN buffers, on the server AIENGINE_RUNTIME_DIR names.
struct RoadSession {
    std::shared_ptr<IEngineService> client;
    std::shared_ptr<INeuralNetworkBuffer> in;
    std::shared_ptr<INeuralNetworkBuffer> out;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;

    // `threads` 0 leaves the engine's "threads" unset. Empty on success, otherwise what failed.
    std::string Open(const NetModel& model, int threads) {
        CreateEngineClient("onnx", "libaiengine_plugin_onnx.so", client);
        Context config{{"model", model.fileName}};
        if (threads > 0) {
            config.Set("threads", std::to_string(threads));
        }
        if (client == nullptr || client->Init(config) != 0) {
            return "the onnx client could not be initialised";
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
        std::string description;
        inputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({in}, description);
        outputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({out}, description);
        return std::string();
    }
};

}  // namespace vuna::bench

#endif
