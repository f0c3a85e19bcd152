// The generated convolution model (conv_model.h) through the road (client library, transport,
// server, onnx engine) and in process with OpenCV DNN: what the road adds to a real inference.
// Both first check that they compute the very same output bytes.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "onnx_session.h"
#include "process_loop.h"
#include "server_process.h"

namespace vuna::bench {
namespace {

// The 4-conv model through the suite's server; empty on success, otherwise what failed.
std::string OpenRoad(RoadSession& road, int threads) {
    const std::string& server = ServerProcess::Ensure();
    return server.empty() ? road.Open(ConvNet(), threads) : server;
}

// Empty when the road and the process compute the same output bytes.
std::string SameOutput(RoadSession& road, LocalNet& local) {
    Context out;
    const int result = road.client->Process(Context{}, road.inputs, road.outputs, out);
    if (result != 0) {
        return "Process returned " + std::to_string(result);
    }
    const cv::Mat mat = local.Run();
    const size_t outputBytes = ConvNet().OutputBytes();
    if (mat.empty() || mat.total() * mat.elemSize() != outputBytes || road.out->Size() != outputBytes) {
        return "in-process inference failed: " + local.error;
    }
    return std::memcmp(mat.data, road.out->Data(), outputBytes) == 0 ? std::string()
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

// The in-process inference once per iteration at OpenCV's thread count `threads` (0: its
// default, every core), `beforeCall` (untimed) before each call.
template <typename BeforeCall>
void InProcessEveryIteration(benchmark::State& state, int threads, BeforeCall&& beforeCall) {
    const OpenCvThreads pool(threads);
    LocalNet local(ConvNet());
    if (!Loaded(state, local)) {
        return;
    }
    for (auto _ : state) {
        beforeCall();
        cv::Mat output = local.Run();
        benchmark::DoNotOptimize(output.data);
    }
    state.SetItemsProcessed(state.iterations());
}

// The model through the road at the engine's "threads" `threads` (0: OpenCV's default), checked
// once against the in-process output, then one Process per iteration after `beforeCall`.
template <typename BeforeCall>
void RoadEveryIteration(benchmark::State& state, int threads, BeforeCall&& beforeCall) {
    RoadSession road;
    LocalNet local(ConvNet());
    std::string error = OpenRoad(road, threads);
    if (error.empty()) {
        error = SameOutput(road, local);
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ProcessEveryIteration(state, *road.client, road.inputs, road.outputs, beforeCall);
    state.SetItemsProcessed(state.iterations());
}

// Argument: OpenCV's thread count for the inference, 0 for its default (every core).
void OnnxConvInProcess(benchmark::State& state) {
    InProcessEveryIteration(state, static_cast<int>(state.range(0)), [] {});
}

// As OnnxConvInProcess, with the calls 200 us apart (untimed), about the time a Process round trip
// keeps the server's inference idle: what OpenCV's thread pool loses by waking up for each call.
void OnnxConvInProcessPaused(benchmark::State& state) {
    InProcessEveryIteration(state, static_cast<int>(state.range(0)), [&state] {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
    });
}

// Argument: the engine's "threads", 0 for OpenCV's default.
void OnnxConvRoad(benchmark::State& state) {
    RoadEveryIteration(state, static_cast<int>(state.range(0)), [] {});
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
    auto next = std::chrono::steady_clock::now();
    InProcessEveryIteration(state, static_cast<int>(state.range(0)), [&] { AwaitFrame(state, next); });
}

// As OnnxConvRoad, paced like a camera.
void OnnxConvRoadPaced(benchmark::State& state) {
    auto next = std::chrono::steady_clock::now();
    RoadEveryIteration(state, static_cast<int>(state.range(0)), [&] { AwaitFrame(state, next); });
}

BENCHMARK(OnnxConvInProcess)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvInProcessPaced)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvRoadPaced)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvInProcessPaused)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvRoad)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuna::bench
