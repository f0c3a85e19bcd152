// Several client processes at once (client_processes.h): their aggregate calls per second and
// each one's 99th percentile call time. Every iteration is one slice: each client calls back to
// back until a common deadline (CLOCK_MONOTONIC, shared by all processes), then reports its count.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_processes.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "goal_table.h"
#include "peer_process.h"
#include "server_process.h"
#ifdef VUNA_BENCH_ONNX
#include "onnx_session.h"
#endif

namespace vuna::bench {
namespace {

constexpr int CLIENT_FD = 3;  // PeerProcess's child end
constexpr int32_t ECHO_TENSOR = 4096;
constexpr int REPLY_TIMEOUT_MS = 60000;

double g_sliceSeconds = 1.0;

// A client's answer: to the start (empty error: ready), to a slice (its calls) and to the end
// request (the 99th percentile of all its calls).
struct Reply {
    int64_t calls;
    int64_t p99Ns;
    char error[112];
};

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What one client process runs, one call per Call().
struct ClientWork {
    std::shared_ptr<IEngineService> client;
    std::vector<std::shared_ptr<ITensor>> inputs;
    std::vector<std::shared_ptr<ITensor>> outputs;
#ifdef VUNA_BENCH_ONNX
    RoadSession road;
    std::unique_ptr<LocalNet> local;
#endif
#ifdef VUNA_BENCH_ONNX
    std::unique_ptr<OrtNet> localOrt;
#endif

    // KIND: "echo" (one input tensor of 4 KiB), or WHERE-RUNTIME-NET: the network NET ("conv" or
    // "face") through the server on the engine's runtime RUNTIME ("opencv" or "ort", ONNX Runtime),
    // "threads" unset (WHERE "road"), or in process with RUNTIME on `threads` threads (WHERE "local").
    // Makes one call; empty on success.
    std::string Open(const std::string& kind, int threads) {
        if (kind == "echo") {
            CreateEngineClient("echo", "libaiengine_plugin_echo.so", client);
            if (client == nullptr || client->Init(Context{}) != 0) {
                return "the echo client could not be initialised";
            }
            std::shared_ptr<IImageBuffer> tensor;
            VUNA_CreateImageBuffer(1, 1, ECHO_TENSOR, IMAGE_FORMAT_GRAY8, 0, 0, tensor);
            if (tensor == nullptr) {
                return "tensor creation failed";
            }
            inputs.push_back(tensor);
            return Call() ? std::string() : "the first Process failed";
        }
#ifdef VUNA_BENCH_ONNX
        const size_t first = kind.find('-');
        const size_t second = first == std::string::npos ? first : kind.find('-', first + 1);
        const std::string where = kind.substr(0, first);
        const std::string runtime =
            second == std::string::npos ? "" : kind.substr(first + 1, second - first - 1);
        const std::string net = second == std::string::npos ? "" : kind.substr(second + 1);
        const NetModel& model = net == "face" ? FaceNet() : ConvNet();
        const bool known = (net == "conv" || net == "face") && (runtime == "opencv" || runtime == "ort");
        if (known && where == "road") {
            const std::string error = road.Open(model, 0, runtime == "ort" ? RUNTIME_ORT : RUNTIME_OPENCV);
            if (!error.empty()) {
                return error;
            }
            client = road.client;
            inputs = road.inputs;
            outputs = road.outputs;
            return Call() ? std::string() : "the first Process failed";
        }
        if (known && where == "local" && runtime == "opencv") {
            cv::setNumThreads(threads);
            local = std::make_unique<LocalNet>(model);
            return local->error.empty() && Call() ? std::string() : "OpenCV: " + local->error;
        }
        if (known && where == "local" && runtime == "ort") {
            localOrt = std::make_unique<OrtNet>(model, threads);
            return localOrt->error.empty() && Call() ? std::string() : "ONNX Runtime: " + localOrt->error;
        }
#endif
        static_cast<void>(threads);
        return "unknown client kind " + kind;
    }

    bool Call() {
#ifdef VUNA_BENCH_ONNX
        if (local != nullptr) {
            return !local->Run().empty();
        }
#endif
#ifdef VUNA_BENCH_ONNX
        if (localOrt != nullptr) {
            return localOrt->Run();
        }
#endif
        Context output;
        return client->Process(Context{}, inputs, outputs, output) == 0;
    }
};

bool Send(const Reply& reply) {
    return send(CLIENT_FD, &reply, sizeof(reply), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(reply));
}

Reply Failure(const std::string& error) {
    Reply reply{};
    std::snprintf(reply.error, sizeof(reply.error), "%s", error.c_str());
    return reply;
}

// The nearest-rank 99th percentile (the largest value below 100 calls); 0 without calls.
int64_t P99(std::vector<int64_t>& values) {
    if (values.empty()) {
        return 0;
    }
    const size_t rank = (values.size() * 99 + 99) / 100 - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
}

// argv[0] is the executable, as PeerProcess's child runs it.
int ExecClient(int /*fd*/, void* context) {
    char** argv = static_cast<char**>(context);
    execv("/proc/self/exe", argv);
    return 127;
}

// The clients of one case, each a PeerProcess running this program as a client.
class ClientProcesses {
public:
    ClientProcesses(const std::string& kind, int threads) : kind_(kind), threads_(std::to_string(threads)) {
        argv_ = {&program_[0], &flag_[0], &kind_[0], &threads_[0], nullptr};
    }

    // Starts `count` clients and waits until each has made its first call; empty on success.
    std::string Start(int count) {
        for (int i = 0; i < count; ++i) {
            peers_.push_back(std::make_unique<PeerProcess>());
            if (!peers_.back()->Start(SOCK_SEQPACKET, ExecClient, argv_.data())) {
                return "a client process could not be started";
            }
        }
        Reply reply{};
        for (const auto& peer : peers_) {
            if (!Receive(*peer, reply)) {
                return reply.error;
            }
        }
        return std::string();
    }

    // One slice of `seconds` in every client; the calls of all together, -1 with `error` on failure.
    int64_t Slice(double seconds, std::string& error) {
        return Ask(NowNs() + static_cast<int64_t>(seconds * 1e9), error, nullptr);
    }

    // Every client's 99th percentile call time over all its slices; false with `error` on failure.
    bool P99s(std::vector<int64_t>& p99, std::string& error) { return Ask(0, error, &p99) >= 0; }

private:
    int64_t Ask(int64_t request, std::string& error, std::vector<int64_t>* p99) {
        for (const auto& peer : peers_) {
            if (send(peer->Fd(), &request, sizeof(request), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(sizeof(request))) {
                error = "a client process has gone";
                return -1;
            }
        }
        int64_t calls = 0;
        for (const auto& peer : peers_) {
            Reply reply{};
            if (!Receive(*peer, reply)) {
                error = reply.error;
                return -1;
            }
            calls += reply.calls;
            if (p99 != nullptr) {
                p99->push_back(reply.p99Ns);
            }
        }
        return calls;
    }

    // False with reply.error set when the client failed, went or did not answer within a minute.
    static bool Receive(PeerProcess& peer, Reply& reply) {
        pollfd ready{peer.Fd(), POLLIN, 0};
        if (poll(&ready, 1, REPLY_TIMEOUT_MS) != 1 ||
            recv(peer.Fd(), &reply, sizeof(reply), 0) != static_cast<ssize_t>(sizeof(reply))) {
            reply = Failure("a client process went or did not answer within a minute");
            return false;
        }
        reply.error[sizeof(reply.error) - 1] = '\0';
        return reply.error[0] == '\0';
    }

    std::string kind_;
    std::string threads_;
    std::string program_ = "vuna_bench";
    std::string flag_ = CLIENT_FLAG;
    std::array<char*, 5> argv_{};  // what the client is run with
    std::vector<std::unique_ptr<PeerProcess>> peers_;
};

// `count` clients of `kind`, one slice per iteration; the counters p99_slowest_ns and
// p99_fastest_ns are the largest and smallest of the clients' 99th percentiles.
void RunClients(benchmark::State& state, int count, const std::string& kind, int threads) {
    const std::string& server = ServerProcess::Ensure();
    ClientProcesses clients(kind, threads);
    std::string error = server.empty() ? clients.Start(count) : server;
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    int64_t calls = 0;
    for (auto _ : state) {
        const int64_t slice = clients.Slice(g_sliceSeconds, error);
        if (slice < 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        calls += slice;
    }
    std::vector<int64_t> p99;
    if (!state.error_occurred() && !clients.P99s(p99, error)) {
        state.SkipWithError(error.c_str());
    }
    if (state.error_occurred()) {
        return;
    }
    state.SetItemsProcessed(calls);
    state.counters["p99_slowest_ns"] = static_cast<double>(*std::max_element(p99.begin(), p99.end()));
    state.counters["p99_fastest_ns"] = static_cast<double>(*std::min_element(p99.begin(), p99.end()));
}

// Argument: the number of client processes.
void ProcessesEcho(benchmark::State& state) {
    RunClients(state, static_cast<int>(state.range(0)), "echo", 0);
}

BENCHMARK(ProcessesEcho)->Arg(1)->Arg(CLIENT_PROCESSES)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef VUNA_BENCH_ONNX
// CLIENT_PROCESSES clients of one model through the road, the OpenCV engine.
void ProcessesRoad(benchmark::State& state, const char* net) {
    RunClients(state, CLIENT_PROCESSES, std::string("road-opencv-") + net, 0);
}

// CLIENT_PROCESSES processes each running the model in process with OpenCV; argument: threads per
// process.
void ProcessesInProcess(benchmark::State& state, const char* net) {
    RunClients(state, CLIENT_PROCESSES, std::string("local-opencv-") + net, static_cast<int>(state.range(0)));
}

void ApplyThreadSplits(benchmark::internal::Benchmark* b) {
    for (int threads : GoalTable::ThreadSplits()) {
        b->Arg(threads);
    }
}

BENCHMARK_CAPTURE(ProcessesRoad, conv, "conv")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessesInProcess, conv, "conv")
    ->Apply(ApplyThreadSplits)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessesRoad, face, "face")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessesInProcess, face, "face")
    ->Apply(ApplyThreadSplits)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

#ifdef VUNA_BENCH_ONNX
// CLIENT_PROCESSES clients of one model through the road, the ONNX Runtime engine.
void ProcessesOrtRoad(benchmark::State& state, const char* net) {
    RunClients(state, CLIENT_PROCESSES, std::string("road-ort-") + net, 0);
}

// CLIENT_PROCESSES processes each running the model in process with ONNX Runtime (the engine's
// session options); argument: threads per process.
void ProcessesOrtInProcess(benchmark::State& state, const char* net) {
    RunClients(state, CLIENT_PROCESSES, std::string("local-ort-") + net, static_cast<int>(state.range(0)));
}

BENCHMARK_CAPTURE(ProcessesOrtRoad, conv, "conv")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessesOrtInProcess, conv, "conv")
    ->Apply(ApplyThreadSplits)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessesOrtRoad, face, "face")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ProcessesOrtInProcess, face, "face")
    ->Apply(ApplyThreadSplits)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

void SetSmokeSlices(bool smoke) {
    g_sliceSeconds = smoke ? 0.01 : 1.0;
}

int RunBenchClient(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    ClientWork work;
    const std::string error = work.Open(argv[2], std::atoi(argv[3]));
    if (!Send(Failure(error)) || !error.empty()) {
        return 1;
    }
    std::vector<int64_t> latencies;
    for (;;) {
        int64_t request = 0;
        const ssize_t got = recv(CLIENT_FD, &request, sizeof(request), 0);
        if (got == 0) {
            return 0;  // the parent closed its end
        }
        if (got != static_cast<ssize_t>(sizeof(request))) {
            return 1;
        }
        Reply reply{};
        if (request == 0) {
            reply.p99Ns = P99(latencies);
        }
        for (int64_t start = NowNs(); request != 0 && start < request; ++reply.calls) {
            if (!work.Call()) {
                Send(Failure("a call failed"));
                return 1;
            }
            const int64_t end = NowNs();
            latencies.push_back(end - start);
            start = end;
        }
        if (!Send(reply)) {
            return 1;
        }
    }
}

}  // namespace vuna::bench
