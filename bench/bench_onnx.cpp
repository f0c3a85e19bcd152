// The generated convolution model (conv_model.h) through the road (client library, transport,
// server, onnx engine) and in process with OpenCV DNN: what the road adds to a real inference.
// Both first check that they compute the very same output bytes.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conv_model.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "process_loop.h"
#include "server_process.h"

namespace vuna::bench {
namespace {

constexpr size_t OUTPUT_BYTES =
    sizeof(float) * ConvModel::OUTPUT_CHANNELS * ConvModel::OUTPUT_SIZE * ConvModel::OUTPUT_SIZE;

// The model in process, its input set; empty `error` on success.
struct LocalNet {
    cv::dnn::Net net;
    cv::Mat input;
    std::string error;

    LocalNet() {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
        const std::string bytes = ConvModel::Bytes();
        std::vector<float> values = ConvModel::Input();
        const int shape[4] = {1, ConvModel::INPUT_CHANNELS, ConvModel::INPUT_SIZE, ConvModel::INPUT_SIZE};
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

// One initialised onnx client with its NN buffers.
struct RoadSession {
    std::shared_ptr<IEngineService> client;
    std::shared_ptr<INeuralNetworkBuffer> in;
    std::shared_ptr<INeuralNetworkBuffer> out;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;

    std::string Open(int threads) {
        const std::string& server = ServerProcess::Ensure();
        if (!server.empty()) {
            return server;
        }
        CreateEngineClient("onnx", "libaiengine_plugin_onnx.so", client);
        Context config{{"model", CONV_MODEL_NAME}};
        if (threads > 0) {
            config.Set("threads", std::to_string(threads));
        }
        if (client == nullptr || client->Init(config) != 0) {
            return "the onnx client could not be initialised";
        }
        VUNA_CreateNeuralNetworkBuffer(1, ConvModel::INPUT_CHANNELS, ConvModel::INPUT_SIZE,
                                       ConvModel::INPUT_SIZE, DATA_TYPE_FLOAT32, in);
        VUNA_CreateNeuralNetworkBuffer(1, ConvModel::OUTPUT_CHANNELS, ConvModel::OUTPUT_SIZE,
                                       ConvModel::OUTPUT_SIZE, DATA_TYPE_FLOAT32, out);
        if (in == nullptr || out == nullptr) {
            return "NN buffer creation failed";
        }
        const std::vector<float> values = ConvModel::Input();
        std::memcpy(in->Data(), values.data(), values.size() * sizeof(float));
        std::memset(out->Data(), 0, out->Size());  // the server maps only memory that is there
        std::string description;
        inputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({in}, description);
        outputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({out}, description);
        return std::string();
    }
};

// Empty when the road and the process compute the same output bytes.
std::string SameOutput(RoadSession& road, LocalNet& local) {
    Context out;
    const int result = road.client->Process(Context{}, road.inputs, road.outputs, out);
    if (result != 0) {
        return "Process returned " + std::to_string(result);
    }
    const cv::Mat mat = local.Run();
    if (mat.empty() || mat.total() * mat.elemSize() != OUTPUT_BYTES || road.out->Size() != OUTPUT_BYTES) {
        return "in-process inference failed: " + local.error;
    }
    return std::memcmp(mat.data, road.out->Data(), OUTPUT_BYTES) == 0 ? std::string()
                                                                      : "road and process outputs differ";
}

// OpenCV's thread count for one case (0: its default, every core), given back when the case ends.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : before_(cv::getNumThreads()) {
        cv::setNumThreads(threads > 0 ? threads : -1);
    }
    ~OpenCvThreads() { cv::setNumThreads(before_); }
    OpenCvThreads(const OpenCvThreads&) = delete;
    OpenCvThreads& operator=(const OpenCvThreads&) = delete;

private:
    const int before_;
};

// Whether the model loaded and ran once; the case is skipped otherwise.
bool Loaded(benchmark::State& state, LocalNet& local) {
    if (!local.error.empty() || local.Run().empty()) {
        state.SkipWithError(("OpenCV: " + local.error).c_str());
        return false;
    }
    return true;
}

// Argument: OpenCV's thread count for the inference, 0 for its default (every core).
void OnnxConvInProcess(benchmark::State& state) {
    const OpenCvThreads threads(static_cast<int>(state.range(0)));
    LocalNet local;
    if (!Loaded(state, local)) {
        return;
    }
    for (auto _ : state) {
        cv::Mat output = local.Run();
        benchmark::DoNotOptimize(output.data);
    }
    state.SetItemsProcessed(state.iterations());
}

// As OnnxConvInProcess, with the calls 200 us apart (untimed), about the time a Process round trip
// keeps the server's inference idle: what OpenCV's thread pool loses by waking up for each call.
void OnnxConvInProcessPaused(benchmark::State& state) {
    const OpenCvThreads threads(static_cast<int>(state.range(0)));
    LocalNet local;
    if (!Loaded(state, local)) {
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
        cv::Mat output = local.Run();
        benchmark::DoNotOptimize(output.data);
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument: the engine's "threads", 0 for OpenCV's default.
void OnnxConvRoad(benchmark::State& state) {
    RoadSession road;
    LocalNet local;
    std::string error = road.Open(static_cast<int>(state.range(0)));
    if (error.empty()) {
        error = SameOutput(road, local);
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ProcessEveryIteration(state, *road.client, road.inputs, road.outputs);
    state.SetItemsProcessed(state.iterations());
}

// A camera's pace: one call every 33 ms, the wait untimed. The engine's threads go idle between
// calls, so each call pays for waking them, in process and through the road alike.
constexpr auto CAMERA_PERIOD = std::chrono::milliseconds(33);

// Waits (untimed) until `next`, then moves it one period on; a call that overran starts at once.
void AwaitFrame(benchmark::State& state, std::chrono::steady_clock::time_point& next) {
    state.PauseTiming();
    std::this_thread::sleep_until(next);
    const auto now = std::chrono::steady_clock::now();
    next = next + CAMERA_PERIOD > now ? next + CAMERA_PERIOD : now + CAMERA_PERIOD;
    state.ResumeTiming();
}

// As OnnxConvInProcess, paced like a camera.
void OnnxConvInProcessPaced(benchmark::State& state) {
    const OpenCvThreads threads(static_cast<int>(state.range(0)));
    LocalNet local;
    if (!Loaded(state, local)) {
        return;
    }
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AwaitFrame(state, next);
        cv::Mat output = local.Run();
        benchmark::DoNotOptimize(output.data);
    }
    state.SetItemsProcessed(state.iterations());
}

// As OnnxConvRoad, paced like a camera.
void OnnxConvRoadPaced(benchmark::State& state) {
    RoadSession road;
    LocalNet local;
    std::string error = road.Open(static_cast<int>(state.range(0)));
    if (error.empty()) {
        error = SameOutput(road, local);
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto next = std::chrono::steady_clock::now();
    const Context input;
    for (auto _ : state) {
        AwaitFrame(state, next);
        Context output;
        const int result = road.client->Process(input, road.inputs, road.outputs, output);
        if (result != 0) {
            state.SkipWithError(("Process returned " + std::to_string(result)).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OnnxConvInProcess)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvInProcessPaced)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvRoadPaced)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvInProcessPaused)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvRoad)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuna::bench
