// The onnx engine on ONNX Runtime through the whole road, where only a server shows it: a worker
// whose pool sleeps between commands, an allocation past the worker's memory budget that fails its
// call and not the worker, and outputs that ONNX Runtime writes into the client's buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "onnx_models.h"
#include "server_process.h"
#include "server_status.h"
#include "temp_dir.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* ONNX = "libaiengine_plugin_onnx.so";
// 32 MiB of floats in and out, 128 MiB that the runtime holds in between: past a 96 MiB budget
// on its own.
constexpr int64_t WIDENING_ELEMENTS = 8 << 20;

std::shared_ptr<INeuralNetworkBuffer> Floats(uint32_t batch, uint32_t channels, uint32_t height,
                                             uint32_t width) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(batch, channels, height, width, DATA_TYPE_FLOAT32, buffer);
    if (buffer != nullptr) {
        std::memset(buffer->Data(), 0, buffer->Size());
    }
    return buffer;
}

std::vector<std::shared_ptr<ITensor>> Tensors(
    const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers) {
    std::string description;
    return GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(buffers, description);
}

// CPU time of process `pid`, every thread of it, in clock ticks.
long CpuTicks(pid_t pid) {
    const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    long utime = 0;
    long stime = 0;
    return fields >> utime >> stime ? utime + stime : -1;
}

class OnnxRuntimeRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Floats(1, 1, 1, 1);  // the heap opens its device once per process
        runtimeDir_ = tmp_.Path() + "/run";
        models_ = tmp_.Path() + "/models";
        fs::create_directories(runtimeDir_);
        fs::create_directories(models_);
        WriteConvModel(models_ + "/convs.onnx");
        WriteWideningModel(models_ + "/widening.onnx", WIDENING_ELEMENTS);
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    }
    void TearDown() override { unsetenv("AIENGINE_RUNTIME_DIR"); }
    bool Start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--model-dir", models_, "--log-file", tmp_.Path() + "/server.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        return server_.Start(runtimeDir_, ONNX_PLUGIN_DIR, args);
    }
    std::string Log() const { return FileText(tmp_.Path() + "/server.log"); }

    TempDir tmp_;
    std::string runtimeDir_;
    std::string models_;
    ServerProcess server_;
};

// The pool's threads sleep once a command is answered: in the second after its last command the
// worker uses no CPU time to speak of. Every output went into the client's buffer as it was.
TEST_F(OnnxRuntimeRoadTest, AnIdleWorkerBurnsNoCoreAndOutputsAreWrittenInPlace) {
    ASSERT_TRUE(Start());
    FdLeakCheck leaks;
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("onnx", ONNX, client);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Init(Context{{"model", "convs.onnx"}, {"threads", "4"}}), 0);
    auto in = Floats(1, CONV_MODEL_CHANNELS, CONV_MODEL_SIZE, CONV_MODEL_SIZE);
    auto out = Floats(1, CONV_MODEL_CHANNELS, CONV_MODEL_SIZE, CONV_MODEL_SIZE);
    ASSERT_TRUE(in && out);
    for (int i = 0; i < 10; ++i) {
        Context result;
        ASSERT_EQ(client->Process(Context{}, Tensors({in}), Tensors({out}), result), 0);
    }
    const std::vector<pid_t> workers = server_.Workers();
    ASSERT_EQ(workers.size(), 1u);
    const long before = CpuTicks(workers[0]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = CpuTicks(workers[0]);
    ASSERT_GE(before, 0);
    std::printf("idle worker: %ld clock ticks of CPU in the second after its last command (%ld a second)\n",
                after - before, sysconf(_SC_CLK_TCK));
    EXPECT_LE(after - before, 1);
    client.reset();
    EXPECT_EQ(Log().find("not written in place"), std::string::npos) << Log();
}

// A command whose intermediate tensor does not fit the worker's memory budget fails with the
// engine's result and a line; the same worker then serves its next command. Its pool is made no
// larger than the budget's room for thread stacks.
TEST_F(OnnxRuntimeRoadTest, AnAllocationPastTheMemoryBudgetFailsTheCallNotTheWorker) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool enforced = false;
#else
    constexpr bool enforced = true;
#endif
    if (RunsEmulated()) {
        GTEST_SKIP() << "qemu user mode accepts RLIMIT_DATA without applying it";
    }
    ASSERT_TRUE(Start({"--worker-memory-max", std::to_string(96u << 20)}));
    std::shared_ptr<IEngineService> service;
    std::shared_ptr<IEngineService> convs;
    CreateEngineClient("onnx", ONNX, service);
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->Init(Context{{"model", "widening.onnx"}}), 0) << Log();
    auto x = Floats(1, 1, 1, static_cast<uint32_t>(WIDENING_ELEMENTS));
    auto y = Floats(1, 1, 1, static_cast<uint32_t>(WIDENING_ELEMENTS));
    ASSERT_TRUE(x && y);
    Context result;
    EXPECT_EQ(service->Process(Context{}, Tensors({x}), Tensors({y}), result),
              enforced ? aiengine::SERVER_E_ENGINE_FAILED : 0);
    if (enforced) {
        EXPECT_NE(Log().find("plugin onnx: inference failed: "), std::string::npos) << Log();
        EXPECT_NE(Log().find("Failed to allocate memory"), std::string::npos) << Log();
    }
    // The worker goes on: a command that fits runs on it.
    const std::vector<pid_t> workers = server_.Workers();
    auto in = Floats(1, CONV_MODEL_CHANNELS, CONV_MODEL_SIZE, CONV_MODEL_SIZE);
    auto out = Floats(1, CONV_MODEL_CHANNELS, CONV_MODEL_SIZE, CONV_MODEL_SIZE);
    ASSERT_TRUE(in && out);
    const float marker = 5.0f;
    std::memcpy(out->Data(), &marker, sizeof(marker));
    ASSERT_EQ(service->Deinit(), 0);
    ASSERT_EQ(service->Init(Context{{"model", "convs.onnx"}}), 0) << Log();
    EXPECT_EQ(service->Process(Context{}, Tensors({in}), Tensors({out}), result), 0) << Log();
    float first = marker;
    std::memcpy(&first, out->Data(), sizeof(first));
    EXPECT_EQ(first, 0.0f);  // zero in, zero weights' sum out: the output was written
    EXPECT_EQ(server_.Workers(), workers);
    if (enforced && sysconf(_SC_NPROCESSORS_ONLN) > 4) {
        EXPECT_NE(Log().find("threads instead of"), std::string::npos) << Log();
    }
}

}  // namespace
}  // namespace vuna::test
