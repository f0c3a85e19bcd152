/*
 * Registers and runs the side-by-side cases that time one round trip of our engine, iceoryx, gRPC
 * and a bare file-work floor. Register fixes the order, and Add turns each combination into a
 * named benchmark whose body runs later, when the suite does. Each case function first sets up its
 * session, link or child process outside the timed loop, then repeats the round trip. A setup or
 * round trip that fails becomes a benchmark error, so the remaining cases still run.
 */
#include "bench_peer_cases.h"

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "command_floor.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "peer_links.h"
#include "peer_process.h"
#include "peer_work.h"
#include "process_loop.h"

namespace vuna::bench::peers {
namespace {

// An initialised engine client of one work and the tensors its requests carry.
struct OurSession {
    std::shared_ptr<IEngineService> client;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;

    // Runs before the members are destroyed, so the tensors still exist during Deinit. OpenSession
    // drops a client whose Init failed, so Deinit is only called on an initialised one.
    ~OurSession() {
        if (client != nullptr) {
            client->Deinit();
        }
    }
};

// A float32 tensor of `bytes`, every element 1.0.
std::shared_ptr<ITensor> MakeTensor(uint64_t bytes) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    // 4096 bytes become 1024 elements in the last dimension. The size check below also catches a
    // byte count that is no multiple of 4: 4098 would give 1024 elements and 4096 bytes, hence
    // null.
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
    // The server comes first, as the client is created and initialised against it.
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
    // Echo sends one input and no output; scale_add gets an output of the same size. A null tensor
    // is pushed like any other and found by the loop below, and the session's destructor then
    // still deinitialises the client.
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

void OursCase(benchmark::State& state, PeerWork work, uint64_t bytes) {
    OurSession session;
    const std::string error = OpenSession(session, work, bytes);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The timed loop runs in this call, so opening the session above and closing it on return are
    // not measured.
    ProcessEveryIteration(state, *session.client, session.inputs, session.outputs);
}

void IceoryxCase(benchmark::State& state, IceoryxLink::Wait wait, PeerWork work, uint64_t bytes) {
    std::string error;
    // The link is not owned here: the case only borrows it, and null means that error holds the
    // reason.
    IceoryxLink* link = PeerLinks::Iceoryx(wait, error);
    if (link == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!link->RoundTrip(work, bytes)) {
            state.SkipWithError(link->Error().c_str());
            break;
        }
    }
}

void GrpcCase(benchmark::State& state, PeerWork work, uint64_t bytes) {
    std::string error;
    GrpcLink* link = PeerLinks::Grpc(error);
    if (link == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Done once before the loop, so building the request is not timed; RoundTrip takes no
    // arguments and relies on it.
    link->Prepare(work, bytes);
    for (auto _ : state) {
        if (!link->RoundTrip()) {
            state.SkipWithError(link->Error().c_str());
            break;
        }
    }
}

// The file work alone that our echo command cannot avoid (command_floor.h), with one tensor
// descriptor as ours sends; the payload size does not change it.
void FloorCase(benchmark::State& state, PeerWork /*work*/, uint64_t /*bytes*/) {
    // Has to outlive the loop: fds holds plain ints that own nothing.
    std::vector<UniqueFd> tensors;
    std::vector<int> fds = TensorFds(1, tensors);
    PeerProcess peer;
    if (!peer.Start(SOCK_SEQPACKET, ServePingPong, nullptr)) {
        state.SkipWithError("could not start the floor's peer");
        return;
    }
    for (auto _ : state) {
        if (!PingPongRoundTrip(peer.Fd(), fds)) {
            state.SkipWithError("the floor's round trip failed");
            break;
        }
    }
    // Called here rather than left to the destructor, which would discard the result. Closing our
    // end lets the child finish, and any exit status but 0 marks the case as failed.
    if (!peer.Stop()) {
        state.SkipWithError("the floor's peer failed");
    }
}

// Arguments of one peer go before work and bytes, so the wait set case calls IceoryxCase(state,
// WAIT_SET, work, bytes). The lambda captures by value because it runs long after Add has
// returned. Real time is used since much of a round trip happens in another process, which this
// thread's CPU time would miss.
template <typename Function, typename... Args>
void Add(const char* peer, PeerWork work, uint64_t bytes, int round, Function function, Args... args) {
    const std::string name =
        BenchPeerCases::CaseName(peer, work == PeerWork::ECHO ? WORK_ECHO : WORK_SCALE_ADD, bytes, round);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     state.SetLabel(std::to_string(bytes));
                                     function(state, args..., work, bytes);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

// For example "Ours/echo/4096/round:1". Google Benchmark appends "/real_time" to the names it
// reports for these cases.
std::string BenchPeerCases::CaseName(const std::string& peer, const std::string& work, uint64_t bytes,
                                     int round) {
    return peer + "/" + work + "/" + std::to_string(bytes) + "/" + ROUND_PREFIX + std::to_string(round);
}

// Each round adds 17 cases: four peers at two works and two sizes, plus one floor. Seven rounds
// make 119. Google Benchmark runs them in the order registered, which is what interleaves the
// peers.
void BenchPeerCases::Register(int rounds) {
    for (int round = 1; round <= rounds; ++round) {
        for (PeerWork work : {PeerWork::ECHO, PeerWork::SCALE_ADD}) {
            for (uint64_t bytes : {SMALL_PAYLOAD, LARGE_PAYLOAD}) {
                Add(PEER_OURS, work, bytes, round, OursCase);
                // FloorCase ignores work and size, so one row per round is enough.
                if (work == PeerWork::ECHO && bytes == SMALL_PAYLOAD) {
                    Add(PEER_FLOOR, work, bytes, round, FloorCase);
                }
                Add(PEER_ICEORYX_WAIT_SET, work, bytes, round, IceoryxCase, IceoryxLink::Wait::WAIT_SET);
                Add(PEER_GRPC, work, bytes, round, GrpcCase);
                Add(PEER_ICEORYX_POLL, work, bytes, round, IceoryxCase, IceoryxLink::Wait::POLL);
            }
        }
    }
}

}  // namespace vuna::bench::peers
