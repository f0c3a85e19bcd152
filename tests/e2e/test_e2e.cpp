// The whole road between two processes: the real client library, the real transport beside it, and
// aiengine_server with the sample plugins, started by the test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai_hidl_request_client.h"
#include "child_run.h"
#include "dedicated_serializer.h"
#include "engine_contract.h"
#include "engine_result.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "log_capture.h"
#include "recording_listener.h"
#include "rpc_request.h"
#include "run_as.h"
#include "server_process.h"
#include "server_status.h"
#include "staged_tree.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* IMAGE = "libaiengine_plugin_image.so";
constexpr const char* NN = "libaiengine_plugin_nn.so";
constexpr const char* ECHO = "libaiengine_plugin_echo.so";
constexpr const char* TESTKIT = "libaiengine_plugin_testkit.so";

std::shared_ptr<IEngineService> NewClient(const std::string& type, const std::string& dll) {
    std::shared_ptr<IEngineService> client;
    CreateEngineClient(type, dll, client);
    return client;
}

std::shared_ptr<INeuralNetworkBuffer> FloatBuffer(const std::vector<float>& values) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, 1, 1, static_cast<uint32_t>(values.size()), DATA_TYPE_FLOAT32, buffer);
    if (buffer != nullptr) {
        std::memcpy(buffer->Data(), values.data(), values.size() * sizeof(float));
    }
    return buffer;
}

std::vector<float> FloatsOf(const ITensor& tensor) {
    std::vector<float> values(tensor.Size() / sizeof(float));
    std::memcpy(values.data(), tensor.Data(), values.size() * sizeof(float));
    return values;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The heap opens its device once per process; do that before any descriptor is counted.
        FloatBuffer({0});
        runtimeDir_ = tmp_.Path() + "/run";
        fs::create_directories(runtimeDir_);
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        unsetenv("AIENGINE_TIMEOUT_MS");
        ASSERT_TRUE(server_.Start(runtimeDir_, PluginDir()));
    }
    void TearDown() override {
        unsetenv("AIENGINE_TIMEOUT_MS");
        unsetenv("AIENGINE_RUNTIME_DIR");
    }
    virtual std::string PluginDir() const { return SAMPLE_PLUGIN_DIR; }

    TempDir tmp_;
    std::string runtimeDir_;
    ServerProcess server_;
};

TEST_F(EndToEndTest, ImageLifecycleWritesGrayIntoTheCallersBuffer) {
    FdLeakCheck leaks;
    std::shared_ptr<IImageBuffer> rgb;
    std::shared_ptr<IImageBuffer> gray;
    VUNA_CreateImageBuffer(1, 3, 5, IMAGE_FORMAT_RGB888, 0, 0, rgb);
    VUNA_CreateImageBuffer(1, 3, 5, IMAGE_FORMAT_GRAY8, 0, 0, gray);
    ASSERT_NE(rgb, nullptr);
    ASSERT_NE(gray, nullptr);
    auto* in = static_cast<uint8_t*>(rgb->Data());
    for (uint32_t i = 0; i < rgb->Size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    std::memset(gray->Data(), 0xEE, gray->Size());
    void* const grayMemory = gray->Data();

    auto client = NewClient("rgb_to_gray", IMAGE);
    ASSERT_NE(client, nullptr);
    auto listener = std::make_shared<RecordingListener>();
    EXPECT_EQ(client->RegisterListener(listener), 0);
    EXPECT_EQ(client->Init({}), 0);
    Context out{{"kept", "yes"}};
    ASSERT_EQ(client->Process({}, {rgb}, {gray}, out), 0);
    EXPECT_EQ(out, (Context{{"kept", "yes"}, {"pixels", "15"}}));

    ASSERT_EQ(gray->Data(), grayMemory);
    const auto* result = static_cast<const uint8_t*>(grayMemory);
    for (uint32_t p = 0; p < 15; ++p) {
        const uint32_t expected = (77u * in[3 * p] + 150u * in[3 * p + 1] + 29u * in[3 * p + 2]) >> 8;
        EXPECT_EQ(result[p], expected) << "pixel " << p;
    }
    EXPECT_EQ(client->Deinit(), 0);
    EXPECT_NE(client->Process({}, {rgb}, {gray}, out), 0);  // de-initialised
    EXPECT_EQ(client->Init({}), 0);
    EXPECT_EQ(client->Process({}, {rgb}, {gray}, out), 0);
}

TEST_F(EndToEndTest, NeuralNetworkEngineComputesIntoTheOutputTensor) {
    FdLeakCheck leaks;
    auto input = FloatBuffer({1.0f, -2.0f, 0.5f, 10.0f, 0.0f, 3.0f, -1.5f, 4.0f});
    auto output = FloatBuffer(std::vector<float>(8, 0.0f));
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    auto client = NewClient("scale_add", NN);
    ASSERT_EQ(client->Init({{"scale", "2"}, {"bias", "1"}}), 0);
    Context out;
    ASSERT_EQ(client->Process({}, {input}, {output}, out), 0);
    EXPECT_EQ(out, (Context{{"elements", "8"}}));
    EXPECT_EQ(FloatsOf(*output), (std::vector<float>{3.0f, -3.0f, 2.0f, 21.0f, 1.0f, 7.0f, -2.0f, 9.0f}));
    ASSERT_EQ(client->Process({{"scale", "-1"}}, {input}, {output}, out), 0);  // per call override
    EXPECT_EQ(FloatsOf(*output), (std::vector<float>{0.0f, 3.0f, 0.5f, -9.0f, 1.0f, -2.0f, 2.5f, -3.0f}));
}

TEST_F(EndToEndTest, ListenerEventsArriveOnATransportThread) {
    auto listener = std::make_shared<RecordingListener>();
    auto client = NewClient("echo", ECHO);
    ASSERT_EQ(client->RegisterListener(listener), 0);
    ASSERT_EQ(client->Init({}), 0);
    Context out;
    const Context in{{"emitEvent", "ping"}, {"k", std::string("v\0w", 3)}};
    ASSERT_EQ(client->Process(in, {}, {}, out), 0);
    EXPECT_EQ(out, in);
    ASSERT_TRUE(listener->WaitFor(1));
    auto events = listener->Events();
    EXPECT_NE(events[0].first, 0u);
    EXPECT_EQ(events[0].second, (Context{{"event", "ping"}}));
    EXPECT_NE(listener->Threads()[0], std::this_thread::get_id());
}

// RegisterListener(nullptr) detaches the transport's listener and still announces the client to
// the server: a client without a service gets one, and events sent later reach nobody.
TEST_F(EndToEndTest, RegisteringNoListenerDetachesTheListenerAndKeepsTheService) {
    auto fresh = NewClient("echo", ECHO);
    EXPECT_EQ(fresh->RegisterListener(nullptr), 0);
    Context out;
    EXPECT_EQ(fresh->Process({}, {}, {}, out), ENGINE_E_SERVER_NOT_INITIALISED) << "it has a service id now";
    EXPECT_EQ(fresh->Init({}), 0);
    EXPECT_EQ(fresh->Process({{"emitEvent", "to nobody"}}, {}, {}, out), 0);

    auto listener = std::make_shared<RecordingListener>();
    auto client = NewClient("echo", ECHO);
    ASSERT_EQ(client->RegisterListener(listener), 0);
    ASSERT_EQ(client->Init({}), 0);
    ASSERT_EQ(client->Process({{"emitEvent", "first"}}, {}, {}, out), 0);
    ASSERT_TRUE(listener->WaitFor(1));
    EXPECT_EQ(client->RegisterListener(nullptr), 0);
    EXPECT_EQ(client->Process({{"emitEvent", "second"}}, {}, {}, out), 0);  // the server still sends it
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener->Events().size(), 1u) << "the detached listener is not called again";
}

// A second client that holds the transport directly, to name a service id it does not own.
class RawTransport {
public:
    RawTransport() {
        library_ = dlopen(TRANSPORT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library_ != nullptr) {
            auto* create = reinterpret_cast<rpc::CreateRpcRequestFunc*>(
                dlsym(library_, "CreateRpcRequestWithServiceNameAndType"));
            destroy_ = reinterpret_cast<rpc::DestroyRpcRequestFunc*>(dlsym(library_, "DestroyRpcRequest"));
            request_ = create != nullptr ? create("aiengine_server", 1) : nullptr;
        }
    }
    ~RawTransport() {
        if (request_ != nullptr) {
            destroy_(request_);
        }
    }
    bool Ready() const { return request_ != nullptr; }
    // One command whose request file holds `items` (plus extra handles); reply handles are closed.
    int Command(int command, const std::vector<SerializeItem>& items) {
        std::vector<rpc::RpcHandle> inputs(1);
        std::vector<rpc::RpcHandle> outputs;
        if (DedicatedSerializer::SerializeToHandle(items, inputs[0]) != 0) {
            return -1;
        }
        const int result = request_->Execute(0, 123, command, inputs, outputs);
        DedicatedSerializer::CloseRpcHandles(inputs);
        DedicatedSerializer::CloseRpcHandles(outputs);
        return result;
    }

private:
    void* library_ = nullptr;  // stays loaded, like the client library keeps it
    rpc::DestroyRpcRequestFunc* destroy_ = nullptr;
    rpc::IRpcRequest* request_ = nullptr;
};

TEST_F(EndToEndTest, ClientsCannotTouchEachOthersServices) {
    auto listener = std::make_shared<RecordingListener>();
    auto owner = NewClient("echo", ECHO);
    ASSERT_EQ(owner->RegisterListener(listener), 0);
    ASSERT_EQ(owner->Init({}), 0);
    Context out;
    ASSERT_EQ(owner->Process({{"emitEvent", "id"}}, {}, {}, out), 0);
    ASSERT_TRUE(listener->WaitFor(1));
    const uint64_t ownerId = listener->Events()[0].first;  // the event names the owner's service

    RawTransport intruder;
    ASSERT_TRUE(intruder.Ready());
    const FixedSizeInfo fixed{ownerId, 0, 0};
    const uint8_t emptyContext[4] = {};
    const std::vector<SerializeItem> idItem{{"serviceId", 8, &ownerId, nullptr}};
    EXPECT_EQ(intruder.Command(1001, {{"fixedSizeInfo", sizeof(fixed), &fixed, nullptr},
                                      {"inPara", 4, emptyContext, nullptr}}),
              aiengine::SERVER_E_UNKNOWN_SERVICE);
    EXPECT_EQ(intruder.Command(1002, idItem), aiengine::SERVER_E_UNKNOWN_SERVICE);
    EXPECT_EQ(intruder.Command(1004, idItem), aiengine::SERVER_E_UNKNOWN_SERVICE);

    Context after;
    EXPECT_EQ(owner->Process({{"still", "mine"}}, {}, {}, after), 0);
    EXPECT_EQ(after, (Context{{"still", "mine"}}));
}

TEST_F(EndToEndTest, PluginNamesOutsideThePluginDirectoryAreRefused) {
    for (const char* name : {"../x.so", "/tmp/x.so", "a/b.so"}) {
        SCOPED_TRACE(name);
        auto client = NewClient("echo", name);
        EXPECT_EQ(client->Init({}), aiengine::SERVER_E_PLUGIN_REFUSED);
        EXPECT_EQ(client->RegisterListener(std::make_shared<RecordingListener>()),
                  aiengine::SERVER_E_PLUGIN_REFUSED);
    }
}

// A Process carries one descriptor for its request file and one per tensor, in a message of at
// most 64 descriptors: 63 tensors go through, 64 are refused by the transport before anything is
// sent, and the client stays usable.
TEST_F(EndToEndTest, AProcessCarriesAtMost63Tensors) {
    auto client = NewClient("echo", ECHO);
    ASSERT_EQ(client->Init({}), 0);
    std::vector<std::shared_ptr<ITensor>> tensors;
    for (int i = 0; i < 64; ++i) {
        tensors.push_back(FloatBuffer({static_cast<float>(i)}));
        ASSERT_NE(tensors.back(), nullptr);
    }
    FdLeakCheck leaks;
    LogCapture logs;
    Context out;
    const std::vector<std::shared_ptr<ITensor>> first63(tensors.begin(), tensors.begin() + 63);
    EXPECT_EQ(client->Process({{"k", "v"}}, first63, {}, out), 0);
    EXPECT_EQ(client->Process(
                  {}, std::vector<std::shared_ptr<ITensor>>(tensors.begin(), tensors.begin() + 32),
                  std::vector<std::shared_ptr<ITensor>>(tensors.begin() + 32, tensors.begin() + 63), out),
              0);
    logs.Clear();
    EXPECT_EQ(client->Process({}, tensors, {}, out), ENGINE_E_TRANSPORT_BAD_ARGUMENT);
    EXPECT_TRUE(logs.Contains("PROCESS command execute failed"));
    EXPECT_EQ(client->Process({}, first63, {}, out), 0) << "the client stays usable";
}

// An engine's own result reaches the server's log with the service type and the command; the
// client sees result 10.
// Each mistake leaves the server's log a line that names its cause: the engine's own line with
// the tensor, what it expects and what came, then the server's with the engine's result.
TEST_F(EndToEndTest, EngineFailuresAreLoggedWithTheirCauseAndTheEnginesOwnResult) {
    const std::string run = tmp_.Path() + "/logged";
    const std::string log = tmp_.Path() + "/server.log";
    fs::create_directories(run);
    ServerProcess logged;
    ASSERT_TRUE(logged.Start(run, SAMPLE_PLUGIN_DIR, {"--log-file", log}));
    setenv("AIENGINE_RUNTIME_DIR", run.c_str(), 1);
    auto client = NewClient("scale_add", NN);
    EXPECT_EQ(client->Init({{"scale", "not a number"}}), ENGINE_E_SERVER_ENGINE_FAILED);
    ASSERT_EQ(client->Init({}), 0);
    Context out;
    EXPECT_EQ(client->Process({}, {FloatBuffer({1, 2})}, {FloatBuffer({0})}, out),
              ENGINE_E_SERVER_ENGINE_FAILED);
    ASSERT_EQ(client->Deinit(), 0);
    EXPECT_EQ(client->Process({}, {FloatBuffer({1})}, {FloatBuffer({0})}, out),
              ENGINE_E_SERVER_NOT_INITIALISED);
    client.reset();
    EXPECT_EQ(logged.Stop(), 0);
    std::ifstream in(log);
    std::vector<std::string> errors;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("E ", 0) == 0) {
            errors.push_back(LogCapture::MessageOf(line.substr(line.find(' ', 2) + 1)));
        }
    }
    const std::vector<std::string> expected = {
        "plugin nn: init refused: parameter: \"scale\" or \"bias\" is not a number",
        "engine \"scale_add\" of plugin nn failed INIT with 5",
        "plugin nn: process refused: size: output 0 expects 8 bytes (the input's size), given 4 bytes",
        "engine \"scale_add\" of plugin nn failed PROCESS with 4",
        "refused: not initialised (its Init failed, or Deinit came first)",
    };
    ASSERT_EQ(errors.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(errors[i].find(expected[i]), std::string::npos) << errors[i];
    }
}

// A copy of the build's programs, libraries and sample plugins that nobody can reach wherever the
// build tree lies.
struct NobodysCopy {
    bool Make(const std::string& program) {
        copiedProgram = tree.AddProgram(program);
        plugins = tree.AddDirectory(SAMPLE_PLUGIN_DIR, "plugins");
        emulator = TestEmulator().empty() ? "" : tree.AddProgram(TestEmulator());
        return tree.Ok() && !copiedProgram.empty() && !plugins.empty() && tree.AddLibraries(BUILD_LIB_DIR) &&
               (TestEmulator().empty() || !emulator.empty());
    }
    StagedTree tree;
    std::string copiedProgram;
    std::string plugins;
    std::string emulator;
};

TEST_F(EndToEndTest, ClientOfAnotherUidIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another uid";
    }
    NobodysCopy copy;
    ASSERT_TRUE(copy.Make(UID_CLIENT_PATH));
    FdLeakCheck leaks;
    ChildInvocation invocation;
    invocation.argv = {copy.copiedProgram};
    invocation.env = copy.tree.ChildEnv();
    invocation.env.insert(invocation.env.end(), {"AIENGINE_RUNTIME_DIR=" + runtimeDir_, "AI_LOG=stderr"});
    invocation.uid = NOBODY;
    invocation.emulator = copy.emulator;
    const ChildResult run = RunChild(invocation);
    ASSERT_EQ(run.status, 0) << run.err;
    // Connected, then closed unanswered.
    EXPECT_EQ(run.out, std::to_string(rpc::TRANSPORT_E_DISCONNECTED) + "\n") << run.err;
    EXPECT_EQ(NewClient("echo", ECHO)->Init({}), 0);
}

TEST_F(EndToEndTest, ServerOfAnotherUidIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server as another uid";
    }
    NobodysCopy copy;
    ASSERT_TRUE(copy.Make(AIENGINE_SERVER_PATH));
    ASSERT_FALSE(copy.tree.AddProgram(AIENGINE_WORKER_PATH).empty());
    const std::string otherRun = copy.tree.Root() + "/run";
    ASSERT_EQ(mkdir(otherRun.c_str(), 0755), 0);
    ASSERT_EQ(chown(otherRun.c_str(), NOBODY, NOBODY), 0);  // the stranger's own runtime directory
    ServerProcess stranger;
    stranger.UseProgram(copy.copiedProgram, copy.emulator, copy.tree.ChildEnv());
    ASSERT_TRUE(stranger.Start(otherRun, copy.plugins, {"--allow-uid", "0"}, NOBODY));
    setenv("AIENGINE_RUNTIME_DIR", otherRun.c_str(), 1);
    FdLeakCheck leaks;
    LogCapture logs;
    auto client = NewClient("echo", ECHO);
    EXPECT_EQ(client->Init({}), 1);  // no request object: the transport would not talk to it
    bool refused = false;
    for (const std::string& message : logs.Messages()) {
        refused = refused || message.find("refused server") != std::string::npos;
    }
    EXPECT_TRUE(refused);
}

class KillableServerTest : public EndToEndTest {
protected:
    std::string PluginDir() const override { return TESTKIT_PLUGIN_DIR; }
};

TEST_F(KillableServerTest, ServerKilledMidProcessFailsTheCallAndARestartServes) {
    {
        FdLeakCheck leaks;
        auto client = NewClient("testkit", TESTKIT);
        ASSERT_EQ(client->Init({}), 0);
        std::thread killer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server_.Kill();
        });
        Context out;
        const auto start = Clock::now();
        const int result = client->Process({{"sleepMs", "20000"}}, {}, {}, out);
        const auto elapsed = Clock::now() - start;
        killer.join();
        EXPECT_EQ(result, rpc::TRANSPORT_E_DISCONNECTED);
        EXPECT_LT(elapsed, std::chrono::seconds(5));
        EXPECT_EQ(client->Process({}, {}, {}, out), rpc::TRANSPORT_E_DISCONNECTED);
        client.reset();
    }
    ASSERT_TRUE(server_.Start(runtimeDir_, PluginDir()));  // over the dead server's socket file
    auto fresh = NewClient("testkit", TESTKIT);
    ASSERT_EQ(fresh->Init({}), 0);
    Context out;
    EXPECT_EQ(fresh->Process({}, {}, {}, out), 0);
    EXPECT_EQ(out.Find("live") != nullptr ? *out.Find("live") : "", "1");
}

TEST_F(KillableServerTest, SilentServerTimesOutWithinTheDeadline) {
    // Under an emulator every step (plugin loading included) is many times slower: scale the deadline.
    const int timeoutMs = VUNA_TEST_EMULATED ? 3000 : 300;
    setenv("AIENGINE_TIMEOUT_MS", std::to_string(timeoutMs).c_str(), 1);
    FdLeakCheck leaks;
    auto client = NewClient("testkit", TESTKIT);
    ASSERT_EQ(client->Init({}), 0);
    Context out;
    const auto start = Clock::now();
    EXPECT_EQ(
        client->Process({{"sleepMs", std::to_string(timeoutMs * 10 / 3)}, {"tag", "late"}}, {}, {}, out),
        rpc::TRANSPORT_E_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(timeoutMs * 3));
    EXPECT_TRUE(out.Empty());
    // Once the server has answered the late call, that reply is dropped and the next call gets its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs * 10 / 3));
    EXPECT_EQ(client->Process({}, {}, {}, out), 0);
    EXPECT_NE(out.Find("live"), nullptr);
}

// How far the engine has written `tensor`, which it writes in index order: the count of leading
// words that no longer hold `unwritten`. Reads the server's writes one word at a time.
uint64_t WrittenPrefix(const ITensor& tensor, float unwritten) {
    uint32_t old = 0;
    std::memcpy(&old, &unwritten, sizeof(old));
    const auto* words = static_cast<const uint32_t*>(tensor.Data());
    uint64_t low = 0;                                  // [0, low) written
    uint64_t high = tensor.Size() / sizeof(uint32_t);  // [high, end) not
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (__atomic_load_n(words + middle, __ATOMIC_RELAXED) != old) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

std::shared_ptr<INeuralNetworkBuffer> FilledBuffer(uint32_t count, float value) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, 1, 1, count, DATA_TYPE_FLOAT32, buffer);
    if (buffer != nullptr) {
        std::fill_n(static_cast<float*>(buffer->Data()), count, value);
    }
    return buffer;
}

// A Process that times out: its engine stops writing the output tensor soon after the caller got
// -104 (the transport tells the server), and the same client's next command is served within the
// same deadline, after which nothing more is written.
TEST_F(EndToEndTest, AfterATimeoutTheEngineStopsWritingAndTheClientGoesOn) {
    constexpr float UNWRITTEN = -7.0f;
    constexpr float RESULT = 3.0f;  // 1 * 2 + 1
    const Context config{{"scale", "2"}, {"bias", "1"}};
    FdLeakCheck leaks;
    const size_t serverFds = server_.StableFdCount();
    // A tensor that takes the engine at least 400 ms here, whatever the build (sanitizers and
    // emulators are many times slower); computed whole, it is exact.
    // The client that measured stays until the end: a connection that closes makes the server
    // unmap the tensors it kept, which holds up the server's other threads for a while.
    std::shared_ptr<INeuralNetworkBuffer> input;
    std::shared_ptr<INeuralNetworkBuffer> output;
    std::shared_ptr<IEngineService> measured;
    uint32_t count = 1u << 22;
    int64_t fullMs = 0;
    input = FilledBuffer(count, 1.0f);
    output = FilledBuffer(count, UNWRITTEN);
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    for (;;) {
        measured = NewClient("scale_add", NN);
        ASSERT_EQ(measured->Init(config), 0);
        // The quicker of two calls: the first one of a size also pays for faulting the tensors'
        // pages into the worker (and, under an emulator, for translating the engine's code).
        fullMs = -1;
        for (int call = 0; call < 2; ++call) {
            Context out;
            std::fill_n(static_cast<float*>(output->Data()), count, UNWRITTEN);
            const auto start = Clock::now();
            ASSERT_EQ(measured->Process({}, {input}, {output}, out), 0);
            const int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            fullMs = fullMs < 0 ? ms : std::min(fullMs, ms);
            EXPECT_EQ(out, (Context{{"elements", std::to_string(count)}}));
            const auto* values = static_cast<const float*>(output->Data());
            ASSERT_EQ(std::count(values, values + count, RESULT), count);
        }
        if (fullMs >= 400 || count >= (1u << 26)) {
            break;
        }
        // Larger, unless the heap refuses buffers that large (udmabuf caps one buffer at 64 MiB
        // by default): then the largest it gives is used.
        auto largerInput = FilledBuffer(2 * count, 1.0f);
        auto largerOutput = FilledBuffer(2 * count, UNWRITTEN);
        if (largerInput == nullptr || largerOutput == nullptr) {
            break;
        }
        count *= 2;
        input = std::move(largerInput);
        output = std::move(largerOutput);
    }
    const int deadlineMs = static_cast<int>(std::max<int64_t>(50, fullMs / 4));
    setenv("AIENGINE_TIMEOUT_MS", std::to_string(deadlineMs).c_str(), 1);
    auto client = NewClient("scale_add", NN);
    ASSERT_EQ(client->Init(config), 0);
    std::fill_n(static_cast<float*>(output->Data()), count, UNWRITTEN);
    Context out;
    ASSERT_EQ(client->Process({}, {input}, {output}, out), rpc::TRANSPORT_E_TIMEOUT);
    const uint64_t atReturn = WrittenPrefix(*output, UNWRITTEN);
    const auto returned = Clock::now();

    auto smallIn = FloatBuffer({1.0f, -2.0f, 0.5f, 10.0f});
    auto smallOut = FloatBuffer({0, 0, 0, 0});
    ASSERT_NE(smallIn, nullptr);
    ASSERT_NE(smallOut, nullptr);
    const int next = client->Process({}, {smallIn}, {smallOut}, out);
    const uint64_t atNext = WrittenPrefix(*output, UNWRITTEN);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(FloatsOf(*smallOut), (std::vector<float>{3.0f, -3.0f, 2.0f, 21.0f}));

    // Watched until 200 ms pass without a write or the engine is through, for at most 30 s.
    uint64_t last = atNext;
    auto lastChange = Clock::now();
    while (last < count && Clock::now() - lastChange < std::chrono::milliseconds(200) &&
           Clock::now() - returned < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint64_t now = WrittenPrefix(*output, UNWRITTEN);
        if (now != last) {
            last = now;
            lastChange = Clock::now();
        }
    }
    const uint64_t afterReturn = last - atReturn;
    RecordProperty("elements", static_cast<int>(count));
    RecordProperty("fullMs", static_cast<int>(fullMs));
    RecordProperty("deadlineMs", deadlineMs);
    RecordProperty("writtenAtReturn", static_cast<int>(atReturn));
    RecordProperty("writtenAfterReturn", static_cast<int>(afterReturn));
    RecordProperty("writtenAfterNextCommand", static_cast<int>(last - atNext));
    RecordProperty("lastWriteMsAfterReturn",
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(lastChange - returned).count()));
    std::printf(
        "%u elements, whole call %lld ms, deadline %d ms: %llu written at the return, %llu after it "
        "(%llu after the next command returned with %d)\n",
        count, static_cast<long long>(fullMs), deadlineMs, static_cast<unsigned long long>(atReturn),
        static_cast<unsigned long long>(afterReturn), static_cast<unsigned long long>(last - atNext), next);
    EXPECT_LE(afterReturn, 1u << 20);  // the engine checks for cancellation every 1 MiB of output
    if (next == 0) {
        EXPECT_EQ(last, atNext);  // once a later command is answered, the engine has returned
    }
    client.reset();
    measured.reset();
    input.reset();
    output.reset();
    size_t serverFdsAfter = 0;
    for (int i = 0; i < 500 && (serverFdsAfter = server_.FdCount()) != serverFds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the connection closes asynchronously
    }
    EXPECT_EQ(serverFdsAfter, serverFds);
}

TEST_F(EndToEndTest, ManyConcurrentClientsLeaveNoDescriptorBehind) {
    constexpr int CLIENTS = 32;
    constexpr int CALLS = 1000;
    const size_t serverFdsBefore = server_.StableFdCount();
    const std::set<int> clientFdsBefore = OpenFds();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENTS; ++t) {
        threads.emplace_back([&failures, t] {
            auto input = FloatBuffer({1.0f, 2.0f, 3.0f, static_cast<float>(t)});
            auto output = FloatBuffer({0, 0, 0, 0});
            auto client = NewClient("scale_add", NN);
            if (input == nullptr || output == nullptr || client == nullptr ||
                client->Init({{"bias", "1"}}) != 0) {
                failures += CALLS;
                return;
            }
            Context out;
            for (int i = 0; i < CALLS; ++i) {
                const bool ok =
                    client->Process({{"scale", std::to_string(i % 7)}}, {input}, {output}, out) == 0 &&
                    FloatsOf(*output)[3] == static_cast<float>(t * (i % 7) + 1);
                failures += ok ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(OpenFds(), clientFdsBefore);
    size_t serverFdsAfter = 0;
    for (int i = 0; i < 500 && (serverFdsAfter = server_.FdCount()) != serverFdsBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // connections close asynchronously
    }
    EXPECT_EQ(serverFdsAfter, serverFdsBefore);
}

}  // namespace
}  // namespace vuna::test
