// The cores shared by the onnx engines of several busy workers, counted from /proc: client
// processes each run a convolution model that asks for 8 threads, and the threads of the workers
// that are running (state R) are sampled while all of them are busy.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "server_process.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* ONNX = "libaiengine_plugin_onnx.so";
constexpr int CHANNELS = 16;
constexpr int SIZE = 96;
constexpr int LAYERS = 4;

// LAYERS 3x3 convolutions of CHANNELS channels over a 1xCHANNELSxSIZExSIZE float input: tens of
// milliseconds of work a call on one core, which OpenCV spreads over its threads.
void WriteConvModel(const std::string& path) {
    ::onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto& graph = *model.mutable_graph();
    graph.set_name("convs");
    auto& weights = *graph.add_initializer();
    weights.set_name("w");
    weights.set_data_type(::onnx::TensorProto::FLOAT);
    for (int d : {CHANNELS, CHANNELS, 3, 3}) {
        weights.add_dims(d);
    }
    for (int i = 0; i < CHANNELS * CHANNELS * 9; ++i) {
        weights.add_float_data(static_cast<float>((i * 37) % 17 - 8) / 64.0f);
    }
    std::string previous = "x";
    for (int layer = 0; layer < LAYERS; ++layer) {
        auto& node = *graph.add_node();
        node.set_op_type("Conv");
        node.add_input(previous);
        node.add_input("w");
        previous = layer + 1 == LAYERS ? "y" : "h" + std::to_string(layer);
        node.add_output(previous);
        auto& kernel = *node.add_attribute();
        kernel.set_name("kernel_shape");
        kernel.set_type(::onnx::AttributeProto::INTS);
        kernel.add_ints(3);
        kernel.add_ints(3);
        auto& pads = *node.add_attribute();
        pads.set_name("pads");
        pads.set_type(::onnx::AttributeProto::INTS);
        for (int i = 0; i < 4; ++i) {
            pads.add_ints(1);
        }
    }
    for (auto* info : {graph.add_input(), graph.add_output()}) {
        info->set_name(info == &graph.input(0) ? "x" : "y");
        auto& tensor = *info->mutable_type()->mutable_tensor_type();
        tensor.set_elem_type(::onnx::TensorProto::FLOAT);
        for (int d : {1, CHANNELS, SIZE, SIZE}) {
            tensor.mutable_shape()->add_dim()->set_dim_value(d);
        }
    }
    std::ofstream(path, std::ios::binary) << model.SerializeAsString();
}

std::vector<std::shared_ptr<ITensor>> Tensor() {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, CHANNELS, SIZE, SIZE, DATA_TYPE_FLOAT32, buffer);
    if (buffer == nullptr) {
        return {};
    }
    std::memset(buffer->Data(), 0, buffer->Size());
    std::string description;
    return GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({buffer}, description);
}

// A client process: Init with "threads" 8, tells `ready` after its first Process, then runs
// Process back to back until `stop` is readable. Exit status 0 when every call succeeded.
[[noreturn]] void RunClient(int ready, int stop) {
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("onnx", ONNX, client);
    if (client == nullptr || client->Init(Context{{"model", "convs.onnx"}, {"threads", "8"}}) != 0) {
        _exit(2);
    }
    const auto in = Tensor();
    const auto out = Tensor();
    bool told = false;
    for (;;) {
        Context result;
        if (client->Process(Context{}, in, out, result) != 0) {
            _exit(3);
        }
        if (!told) {
            const char one = 1;
            told = write(ready, &one, 1) == 1;
        }
        pollfd done{stop, POLLIN, 0};
        if (poll(&done, 1, 0) == 1) {
            client->Deinit();
            _exit(0);
        }
    }
}

// Threads of `pids` in state R now.
int RunningThreads(const std::vector<pid_t>& pids) {
    int running = 0;
    for (pid_t pid : pids) {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream file(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') {
                ++running;
            }
        }
    }
    return running;
}

struct Load {
    int clientsFailed = 0;
    std::vector<int> samples;  // running worker threads, sorted
    int Quantile(double q) const {
        return samples.empty() ? -1
                               : samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
    }
};

class CpuBudgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = tmp_.Path() + "/run";
        models_ = tmp_.Path() + "/models";
        fs::create_directories(runtimeDir_);
        fs::create_directories(models_);
        WriteConvModel(models_ + "/convs.onnx");
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    }
    void TearDown() override { unsetenv("AIENGINE_RUNTIME_DIR"); }

    // `clients` busy client processes against a server with --cpus `cpus`, sampled for `seconds`.
    Load Run(int cpus, int clients, double seconds) {
        Load load;
        ServerProcess server;
        EXPECT_TRUE(server.Start(runtimeDir_, ONNX_PLUGIN_DIR,
                                 {"--model-dir", models_, "--cpus", std::to_string(cpus)}));
        int ready[2];
        int stop[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(stop, O_CLOEXEC), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < clients; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                close(ready[0]);
                close(stop[1]);  // the parent's close is the stop
                RunClient(ready[1], stop[0]);
            }
            children.push_back(child);
        }
        close(ready[1]);
        int started = 0;
        for (char byte; started < clients && read(ready[0], &byte, 1) == 1;) {
            ++started;
        }
        EXPECT_EQ(started, clients);
        const std::vector<pid_t> workers = server.Workers();
        EXPECT_EQ(workers.size(), static_cast<size_t>(clients));
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            load.samples.push_back(RunningThreads(workers));
            usleep(2000);
        }
        close(stop[1]);
        close(stop[0]);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            load.clientsFailed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
        close(ready[0]);
        std::sort(load.samples.begin(), load.samples.end());
        return load;
    }

    TempDir tmp_;
    std::string runtimeDir_;
    std::string models_;
};

// Four busy clients that each wish for 8 threads, with a budget of 2 cores: each engine is granted
// max(1, 2 / 4) = 1 thread, so the engines run max(2, 4) = 4 threads; the same clients with a budget
// that binds nobody run 32. Besides the engines, a worker's connection thread reading a request or
// its main thread's tick may be runnable at an instant (longer on a loaded host), and the grant is
// worked out per command: the median sample is held to the engines' bound plus two, and the same
// load without the budget must run more than three times the engines' bound.
TEST_F(CpuBudgetTest, BusyWorkersRunNoMoreEngineThreadsThanTheirShares) {
    constexpr int CLIENTS = 4;
    const Load budgeted = Run(2, CLIENTS, 1.5);
    const Load unbounded = Run(64, CLIENTS, 1.5);
    std::printf(
        "running worker threads, budget 2: median %d p95 %d max %d; budget 64: median %d p95 %d max %d\n",
        budgeted.Quantile(0.5), budgeted.Quantile(0.95), budgeted.Quantile(1.0), unbounded.Quantile(0.5),
        unbounded.Quantile(0.95), unbounded.Quantile(1.0));
    EXPECT_EQ(budgeted.clientsFailed, 0);
    EXPECT_EQ(unbounded.clientsFailed, 0);
    EXPECT_LE(budgeted.Quantile(0.5), CLIENTS + 2);
    // The count sees engines that are not held back: the same load without the budget runs more,
    // where there are cores for it to run on (on a few cores OpenCV's pools mostly wait their turn
    // asleep, and the runnable count says little).
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cores >= 2 * CLIENTS) {
        EXPECT_GT(unbounded.Quantile(0.5), 3 * CLIENTS);
    } else {
        std::printf("unbounded load not judged: %d cores, fewer than %d\n", cores, 2 * CLIENTS);
    }
}

}  // namespace
}  // namespace vuna::test
