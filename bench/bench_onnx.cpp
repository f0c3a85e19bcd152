// The generated models (conv_model.h) through the road (client library, transport, server, onnx
// engine) and in process with the same runtime: OpenCV DNN (the engine with "runtime" "opencv") or
// ONNX Runtime with the engine's own session options and thread count (its default runtime). What
// the road adds to a real inference. Every road case first checks that the road and the process
// compute the very same output bytes.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "goal_table.h"
#include "onnx_session.h"
#include "process_loop.h"
#include "server_process.h"

namespace vuna::bench {
namespace {

// `net` through the suite's server with `runtime`; empty on success, otherwise what failed.
std::string OpenRoad(RoadSession& road, const NetModel& net, int threads, const char* runtime) {
    const std::string& server = ServerProcess::Ensure();
    return server.empty() ? road.Open(net, threads, runtime) : server;
}

// One Process of the road; empty on success.
std::string RoadCall(RoadSession& road) {
    Context out;
    const int result = road.client->Process(Context{}, road.inputs, road.outputs, out);
    return result == 0 ? std::string() : "Process returned " + std::to_string(result);
}

// Empty when the road's output holds the `bytes` at `data` (the in-process output of `net`).
std::string SameBytes(RoadSession& road, const NetModel& net, const void* data, size_t bytes) {
    const size_t outputBytes = net.OutputBytes();
    if (bytes != outputBytes || road.out->Size() != outputBytes) {
        return "the road's or the process's output is not of the model's size";
    }
    return std::memcmp(data, road.out->Data(), outputBytes) == 0 ? std::string()
                                                                 : "road and process outputs differ";
}

// Empty when the road and the process (OpenCV) compute the same output bytes.
std::string SameOutput(RoadSession& road, const NetModel& net, LocalNet& local) {
    const std::string error = RoadCall(road);
    if (!error.empty()) {
        return error;
    }
    const cv::Mat mat = local.Run();
    if (mat.empty()) {
        return "in-process inference failed: " + local.error;
    }
    return SameBytes(road, net, mat.data, mat.total() * mat.elemSize());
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

// The in-process inference of the 4-conv model once per iteration at OpenCV's thread count
// `threads` (0: its default, every core), `beforeCall` (untimed) before each call.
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

// `net` through the road on the OpenCV engine at its "threads" `threads` (0: OpenCV's default),
// checked once against the in-process output, then one Process per iteration after `beforeCall`.
template <typename BeforeCall>
void RoadEveryIteration(benchmark::State& state, const NetModel& net, int threads, BeforeCall&& beforeCall) {
    RoadSession road;
    LocalNet local(net);
    std::string error = OpenRoad(road, net, threads, RUNTIME_OPENCV);
    if (error.empty()) {
        error = SameOutput(road, net, local);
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
    RoadEveryIteration(state, ConvNet(), static_cast<int>(state.range(0)), [] {});
}

// The face net as OnnxConvRoad runs the 4-conv model: the OpenCV engine's side of the speed-up rows.
void OnnxFaceRoad(benchmark::State& state) {
    RoadEveryIteration(state, FaceNet(), static_cast<int>(state.range(0)), [] {});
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
    RoadEveryIteration(state, ConvNet(), static_cast<int>(state.range(0)), [&] { AwaitFrame(state, next); });
}

BENCHMARK(OnnxConvInProcess)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvInProcessPaced)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvRoadPaced)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvInProcessPaused)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxConvRoad)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OnnxFaceRoad)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

const NetModel& NetNamed(const char* net) {
    return std::strcmp(net, "face") == 0 ? FaceNet() : ConvNet();
}

// The thread count of an onnx engine on ONNX Runtime with the "threads" wish `threads` (0: none)
// when it is the only busy one: the wish, or every core of the affinity the server inherits.
int EngineThreads(int threads) {
    return threads > 0 ? threads : GoalTable::AffinityCores();
}

// Whether the session was made and ran once; the case is skipped otherwise.
bool Loaded(benchmark::State& state, OrtNet& local) {
    if (!local.error.empty() || !local.Run()) {
        state.SkipWithError(("ONNX Runtime: " + local.error).c_str());
        return false;
    }
    return true;
}

// `net` in process with ONNX Runtime, on the threads the engine computes on with "threads"
// `threads` (0: unset), one run per iteration after `beforeCall` (untimed).
template <typename BeforeCall>
void OrtInProcessEveryIteration(benchmark::State& state, const NetModel& net, int threads,
                                BeforeCall&& beforeCall) {
    OrtNet local(net, EngineThreads(threads));
    if (!Loaded(state, local)) {
        return;
    }
    for (auto _ : state) {
        beforeCall();
        if (!local.Run()) {
            state.SkipWithError(("ONNX Runtime: " + local.error).c_str());
            break;
        }
        benchmark::DoNotOptimize(local.output.get());
    }
    state.SetItemsProcessed(state.iterations());
}

// `net` through the road on the ONNX Runtime engine at its "threads" `threads` (0: unset), checked
// once against ONNX Runtime in process on the same threads, then one Process per iteration after
// `beforeCall`.
template <typename BeforeCall>
void OrtRoadEveryIteration(benchmark::State& state, const NetModel& net, int threads,
                           BeforeCall&& beforeCall) {
    RoadSession road;
    std::string error = OpenRoad(road, net, threads, RUNTIME_ORT);
    if (error.empty()) {
        error = RoadCall(road);
    }
    if (error.empty()) {
        OrtNet local(net, EngineThreads(threads));
        error = local.Run() ? SameBytes(road, net, local.output.get(), net.OutputBytes())
                            : "ONNX Runtime in process: " + local.error;
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ProcessEveryIteration(state, *road.client, road.inputs, road.outputs, beforeCall);
    state.SetItemsProcessed(state.iterations());
}

// Argument: the engine's "threads" whose thread count the run uses, 0 for none (every core).
void OrtInProcess(benchmark::State& state, const char* net) {
    OrtInProcessEveryIteration(state, NetNamed(net), static_cast<int>(state.range(0)), [] {});
}

// Argument: the engine's "threads", 0 for none (every core).
void OrtRoad(benchmark::State& state, const char* net) {
    OrtRoadEveryIteration(state, NetNamed(net), static_cast<int>(state.range(0)), [] {});
}

// As OrtInProcess, paced like a camera.
void OrtInProcessPaced(benchmark::State& state, const char* net) {
    auto next = std::chrono::steady_clock::now();
    OrtInProcessEveryIteration(state, NetNamed(net), static_cast<int>(state.range(0)),
                               [&] { AwaitFrame(state, next); });
}

// As OrtRoad, paced like a camera.
void OrtRoadPaced(benchmark::State& state, const char* net) {
    auto next = std::chrono::steady_clock::now();
    OrtRoadEveryIteration(state, NetNamed(net), static_cast<int>(state.range(0)),
                          [&] { AwaitFrame(state, next); });
}

BENCHMARK_CAPTURE(OrtInProcess, conv, "conv")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtRoad, conv, "conv")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtInProcessPaced, conv, "conv")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtRoadPaced, conv, "conv")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtInProcess, face, "face")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtRoad, face, "face")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtInProcessPaced, face, "face")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OrtRoadPaced, face, "face")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A new client on a running server: connect, then its first Init, of the onnx engine with `net` on
// `runtime` ("threads" unset: the engine's default), then the client goes; the server settles for
// 5 ms between iterations (untimed), as in ConnectAndFirstInit. Every connection gets a fresh
// worker, so each Init loads the engine, its runtime and the model.
void ConnectAndInitModel(benchmark::State& state, const char* runtime, const char* net) {
    const std::string& server = ServerProcess::Ensure();
    if (!server.empty()) {
        state.SkipWithError(server.c_str());
        return;
    }
    ConnectAndInitEveryIteration(state, "onnx", "libaiengine_plugin_onnx.so",
                                 Context{{"model", NetNamed(net).fileName}, {"runtime", runtime}},
                                 std::string("the onnx client could not be initialised with ") + runtime);
}

BENCHMARK_CAPTURE(ConnectAndInitModel, conv_opencv, RUNTIME_OPENCV, "conv")->UseRealTime();
BENCHMARK_CAPTURE(ConnectAndInitModel, face_opencv, RUNTIME_OPENCV, "face")->UseRealTime();
BENCHMARK_CAPTURE(ConnectAndInitModel, conv_ort, RUNTIME_ORT, "conv")->UseRealTime();
BENCHMARK_CAPTURE(ConnectAndInitModel, face_ort, RUNTIME_ORT, "face")->UseRealTime();

}  // namespace
}  // namespace vuna::bench
