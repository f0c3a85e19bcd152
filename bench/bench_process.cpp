// Process through the real client library, transport and reference server with the echo engine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "process_loop.h"
#include "server_process.h"
#include "thread_counts.h"

namespace vuna::bench {
namespace {

// One initialised echo client and the tensors its requests carry.
struct EchoSession {
    std::shared_ptr<IEngineService> client;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;
};

// A GRAY8 image of `bytes` pixels: one byte each.
std::shared_ptr<ITensor> MakeTensor(int32_t bytes) {
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(1, 1, bytes, IMAGE_FORMAT_GRAY8, 0, 0, buffer);
    return buffer;
}

// Empty on success, otherwise what failed.
std::string OpenSession(EchoSession& session, size_t inputs, size_t outputs, int32_t bytes) {
    const std::string& server = ServerProcess::Ensure();
    if (!server.empty()) {
        return server;
    }
    CreateEngineClient("echo", "libaiengine_plugin_echo.so", session.client);
    if (session.client == nullptr || session.client->Init(Context{}) != 0) {
        return "the echo client could not be initialised";
    }
    for (size_t i = 0; i < inputs + outputs; ++i) {
        std::shared_ptr<ITensor> tensor = MakeTensor(bytes);
        if (tensor == nullptr) {
            return "tensor creation failed";
        }
        (i < inputs ? session.inputs : session.outputs).push_back(std::move(tensor));
    }
    return std::string();
}

// Runs Process with empty Contexts until the state stops or a call fails.
void RunProcess(benchmark::State& state, size_t inputs, size_t outputs, int32_t bytes) {
    EchoSession session;
    const std::string error = OpenSession(session, inputs, outputs, bytes);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ProcessEveryIteration(state, *session.client, session.inputs, session.outputs);
    state.SetItemsProcessed(state.iterations());
}

constexpr int32_t SMALL_TENSOR = 4096;

// Argument: the number of tensors, two thirds inputs (rounded up) and one third outputs.
void ProcessRoundTrip(benchmark::State& state) {
    const auto tensors = static_cast<size_t>(state.range(0));
    RunProcess(state, tensors - tensors / 3, tensors / 3, SMALL_TENSOR);
}

// Argument: the byte size of the one input tensor.
void ProcessTensorBytes(benchmark::State& state) {
    RunProcess(state, 1, 0, static_cast<int32_t>(state.range(0)));
}

// Every thread has its own client, with two input and one output tensors.
void ProcessThreads(benchmark::State& state) {
    RunProcess(state, 2, 1, SMALL_TENSOR);
}

// A new client on a running server: connect, then its first Init (the echo engine), then the
// client goes. Between iterations, untimed, the server gets 5 ms to settle (a client that just
// went is let go, and whatever the server prepares for the next client is ready), so each
// iteration is one client arriving at a server that waits for it.
void ConnectAndFirstInit(benchmark::State& state) {
    const std::string& server = ServerProcess::Ensure();
    if (!server.empty()) {
        state.SkipWithError(server.c_str());
        return;
    }
    ConnectAndInitEveryIteration(state, "echo", "libaiengine_plugin_echo.so", Context{},
                                 "the echo client could not be initialised");
}

BENCHMARK(ConnectAndFirstInit)->UseRealTime();
BENCHMARK(ProcessRoundTrip)->Arg(1)->Arg(3)->Arg(12)->UseRealTime();
BENCHMARK(ProcessTensorBytes)->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(ProcessThreads)->Apply(ApplyThreadCounts)->UseRealTime();

}  // namespace
}  // namespace vuna::bench
