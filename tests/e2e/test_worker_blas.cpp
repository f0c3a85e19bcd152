// The onnx and vision engines through the server with each BLAS a machine may have as libblas.so.3:
// the machine's own, and OpenBLAS put first on the workers' library path (its pthread build, which
// starts a thread per core when it is loaded and keeps 128 MiB of data memory per thread). On the
// host's full core count and the default budgets, Init never fails, a worker runs no library pool
// beside the engine's own, and every worker ends soon after its client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "proc_status.h"
#include "server_process.h"
#include "stat_record.h"
#include "temp_dir.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* ONNX = "libaiengine_plugin_onnx.so";
constexpr const char* VISION = "libaiengine_plugin_vision.so";
constexpr int CLIENTS = 6;  // one after another, each with an onnx and a vision service

struct Blas {
    const char* name;
    const char* libraryDir;  // put first on the workers' library path; empty: the machine's own
};

void PrintTo(const Blas& blas, std::ostream* os) {
    *os << blas.name;
}

// Whether `pid` maps a file whose path holds `part`.
bool Maps(pid_t pid, const std::string& part) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::shared_ptr<ITensor>> Tensors(
    const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers) {
    std::string description;
    return GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(buffers, description);
}

class WorkerBlasTest : public ::testing::TestWithParam<Blas> {
protected:
    void SetUp() override {
        const Blas& blas = GetParam();
        if (blas.libraryDir[0] != '\0') {
            if (RunsEmulated()) {
                GTEST_SKIP() << "the OpenBLAS case runs on the build machine's own architecture";
            }
            ASSERT_TRUE(fs::exists(std::string(blas.libraryDir) + "/libblas.so.3"))
                << blas.libraryDir
                << "/libblas.so.3 is missing: tools/install-deps installs libopenblas0-pthread";
        }
        std::shared_ptr<INeuralNetworkBuffer> warm;  // the heap opens its device once per process
        VUNA_CreateNeuralNetworkBuffer(1, 1, 1, 1, DATA_TYPE_FLOAT32, warm);
        runtimeDir_ = tmp_.Path() + "/run";
        models_ = tmp_.Path() + "/models";
        fs::create_directories(runtimeDir_);
        fs::create_directories(models_);
        fs::copy_file(ONNX_TESTDATA_DIR "/pytorch-converted/test_Conv2d/model.onnx",
                      models_ + "/conv2d.onnx");
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        if (blas.libraryDir[0] != '\0') {
            const char* path = getenv("LD_LIBRARY_PATH");
            server_.UseProgram(AIENGINE_SERVER_PATH, AIENGINE_EMULATOR,
                               {std::string("LD_LIBRARY_PATH=") + blas.libraryDir +
                                (path != nullptr && *path != '\0' ? std::string(":") + path : "")});
        }
        // The default budgets, and no --cpus: every core of the host is the service's.
        ASSERT_TRUE(server_.Start(runtimeDir_, PLUGIN_DIR,
                                  {"--model-dir", models_, "--log-file", tmp_.Path() + "/server.log"}));
    }
    void TearDown() override {
        unsetenv("AIENGINE_RUNTIME_DIR");
        if (server_.Pid() > 0) {
            EXPECT_EQ(server_.Stop(), 0);
        }
    }
    std::string Log() const { return FileText(tmp_.Path() + "/server.log"); }

    TempDir tmp_;
    std::string runtimeDir_;
    std::string models_;
    ServerProcess server_;
};

TEST_P(WorkerBlasTest, EveryInitWorksAndEveryWorkerEndsAfterItsClient) {
    const Blas& blas = GetParam();
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::shared_ptr<INeuralNetworkBuffer> input;
    std::shared_ptr<INeuralNetworkBuffer> output;
    VUNA_CreateNeuralNetworkBuffer(2, 3, 7, 5, DATA_TYPE_FLOAT32, input);
    VUNA_CreateNeuralNetworkBuffer(2, 4, 5, 4, DATA_TYPE_FLOAT32, output);
    std::shared_ptr<IImageBuffer> frame;
    VUNA_CreateImageBuffer(1, 480, 640, IMAGE_FORMAT_GRAY8, 0, 0, frame);
    ASSERT_TRUE(input && output && frame);
    std::mt19937 random(7);
    for (size_t i = 0; i < input->Size() / sizeof(float); ++i) {
        const float v = static_cast<float>(random() % 1000) / 500.0f - 1.0f;
        std::memcpy(static_cast<char*>(input->Data()) + i * sizeof(float), &v, sizeof(v));
    }
    std::memset(frame->Data(), 128, frame->Size());
    long slowestEndMs = 0;
    for (int round = 0; round < CLIENTS; ++round) {
        SCOPED_TRACE("client " + std::to_string(round));
        std::shared_ptr<IEngineService> onnx;
        std::shared_ptr<IEngineService> vision;
        CreateEngineClient("onnx", ONNX, onnx);
        CreateEngineClient("face_detect", VISION, vision);
        ASSERT_TRUE(onnx && vision);
        ASSERT_EQ(onnx->Init(Context{{"model", "conv2d.onnx"}}), 0) << Log();
        ASSERT_EQ(vision->Init(Context{{"cascade", "haarcascade_frontalface_default.xml"}}), 0) << Log();
        Context out;
        ASSERT_EQ(onnx->Process(Context{}, Tensors({input}), Tensors({output}), out), 0) << Log();
        std::string description;
        ASSERT_EQ(GetTensorUtilForClient()->ConvertImageBuffers({frame}, description).size(), 1u);
        ASSERT_EQ(vision->Process(Context{{"inputDescription", description}}, {frame}, {}, out), 0) << Log();
        const std::vector<pid_t> workers = server_.Workers();
        ASSERT_EQ(workers.size(), 2u);
        for (pid_t worker : workers) {
            if (blas.libraryDir[0] != '\0') {
                // The case tests what it claims: OpenBLAS is the BLAS the engines run on.
                EXPECT_TRUE(Maps(worker, "libopenblas")) << "worker " << worker;
            }
            // The main and the connection's threads, the engine's pool of at most a thread per
            // core, and a few of the libraries' own (never a pool of them).
            EXPECT_LE(StatusNumber(worker, "Threads"), cores + 4) << "worker " << worker;
        }
        onnx.reset();
        vision.reset();
        const auto left = std::chrono::steady_clock::now();
        std::vector<pid_t> still = workers;
        while (!still.empty() && std::chrono::steady_clock::now() - left < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            still.clear();
            for (pid_t worker : workers) {
                if (kill(worker, 0) == 0) {
                    still.push_back(worker);
                }
            }
        }
        const long endMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left)
                .count());
        EXPECT_TRUE(still.empty()) << still.size() << " workers still there 5 s after their client";
        slowestEndMs = std::max(slowestEndMs, endMs);
    }
    EXPECT_TRUE(server_.Workers().empty());
    // Every worker ended by itself: none was killed for staying after its client.
    const std::string counted = "ended clean " + std::to_string(2 * CLIENTS) + "\n";
    std::string record;
    for (int i = 0; i < 200 && (record = ReadRecord(runtimeDir_ + "/aiengine_stat.sock")).find(counted) ==
                                   std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(record.find(counted), std::string::npos) << record;
    EXPECT_EQ(record.find("ended killed_after_client_went"), std::string::npos) << record;
    std::printf("%s on %ld cores: %d clients, %d workers, the slowest gone %ld ms after its client\n",
                blas.name, cores, CLIENTS, 2 * CLIENTS, slowestEndMs);
}

INSTANTIATE_TEST_SUITE_P(Blas, WorkerBlasTest,
                         ::testing::Values(Blas{"TheMachinesOwn", ""}, Blas{"OpenBlasFirst", OPENBLAS_DIR}),
                         [](const ::testing::TestParamInfo<Blas>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vuna::test
