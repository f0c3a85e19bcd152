#include "bench_peer_cases.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "peer_links.h"
#include "peer_work.h"
#include "process_loop.h"

namespace vuna::bench::peers {
namespace {

// An initialised engine client of one work and the tensors its requests carry.
struct OurSession {
    std::shared_ptr<IEngineService> client;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;

    ~OurSession() {
        if (client != nullptr) {
            client->Deinit();
        }
    }
};

// A float32 tensor of `bytes`, every element 1.0.
std::shared_ptr<ITensor> MakeTensor(uint64_t bytes) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, 1, 1, static_cast<uint32_t>(bytes / sizeof(float)), DATA_TYPE_FLOAT32,
                                   buffer);
    if (buffer == nullptr || buffer->Size() != bytes) {
        return nullptr;
    }
    auto* data = static_cast<unsigned char*>(buffer->Data());
    const float one = 1.0f;
    for (uint64_t i = 0; i < bytes; i += sizeof(one)) {
        std::memcpy(data + i, &one, sizeof(one));
    }
    return buffer;
}

// Empty on success, otherwise what failed.
std::string OpenSession(OurSession& session, PeerWork work, uint64_t bytes) {
    std::string error = PeerLinks::StartEngineServer();
    if (!error.empty()) {
        return error;
    }
    const bool scale = work == PeerWork::SCALE_ADD;
    Context config;
    if (scale) {
        config.Set("scale", SCALE_TEXT);
        config.Set("bias", BIAS_TEXT);
    }
    CreateEngineClient(scale ? "scale_add" : "echo",
                       scale ? "libaiengine_plugin_nn.so" : "libaiengine_plugin_echo.so", session.client);
    if (session.client == nullptr || session.client->Init(config) != 0) {
        session.client.reset();
        return "the engine client could not be initialised";
    }
    session.inputs.push_back(MakeTensor(bytes));
    if (scale) {
        session.outputs.push_back(MakeTensor(bytes));
    }
    for (const auto& list : {session.inputs, session.outputs}) {
        for (const auto& tensor : list) {
            if (tensor == nullptr) {
                return "tensor creation failed";
            }
        }
    }
    return std::string();
}

void OursCase(benchmark::State& state, PeerWork work) {
    OurSession session;
    const std::string error = OpenSession(session, work, static_cast<uint64_t>(state.range(0)));
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ProcessEveryIteration(state, *session.client, session.inputs, session.outputs);
}

void IceoryxCase(benchmark::State& state, IceoryxLink::Wait wait, PeerWork work) {
    std::string error;
    IceoryxLink* link = PeerLinks::Iceoryx(wait, error);
    if (link == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto bytes = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        if (!link->RoundTrip(work, bytes)) {
            state.SkipWithError(link->Error().c_str());
            break;
        }
    }
}

void GrpcCase(benchmark::State& state, PeerWork work) {
    std::string error;
    GrpcLink* link = PeerLinks::Grpc(error);
    if (link == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    link->Prepare(work, static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        if (!link->RoundTrip()) {
            state.SkipWithError(link->Error().c_str());
            break;
        }
    }
}

template <typename Function, typename... Args>
void Add(const char* peer, PeerWork work, Function function, Args... args) {
    const std::string name = std::string(peer) + "/" + (work == PeerWork::ECHO ? WORK_ECHO : WORK_SCALE_ADD);
    benchmark::RegisterBenchmark(name.c_str(), function, args..., work)
        ->Arg(static_cast<int64_t>(SMALL_PAYLOAD))
        ->Arg(static_cast<int64_t>(LARGE_PAYLOAD))
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

void BenchPeerCases::Register() {
    for (PeerWork work : {PeerWork::ECHO, PeerWork::SCALE_ADD}) {
        Add(PEER_OURS, work, OursCase);
    }
    for (PeerWork work : {PeerWork::ECHO, PeerWork::SCALE_ADD}) {
        Add(PEER_ICEORYX_WAIT_SET, work, IceoryxCase, IceoryxLink::Wait::WAIT_SET);
    }
    for (PeerWork work : {PeerWork::ECHO, PeerWork::SCALE_ADD}) {
        Add(PEER_GRPC, work, GrpcCase);
    }
    for (PeerWork work : {PeerWork::ECHO, PeerWork::SCALE_ADD}) {
        Add(PEER_ICEORYX_POLL, work, IceoryxCase, IceoryxLink::Wait::POLL);
    }
}

}  // namespace vuna::bench::peers
