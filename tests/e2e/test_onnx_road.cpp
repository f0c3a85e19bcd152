// The onnx engine through the whole road: the real client library and transport, aiengine_server
// with a model directory of its own, NN buffers. Refused models fail Init with the engine-init
// result; refused tensors fail Process and leave every output byte as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "server_process.h"
#include "server_status.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

// Checks model loading, inference and self-description by sending small ONNX models through a live
// server started anew for each test. The fixture fills a temporary directory with good and bad
// models, then starts the server on it. Each test creates its clients, calls Init with a model
// name and, past that, Process with tensors wrapped around buffers whose contents it reads back
// afterwards. Outputs are prefilled with a marker value, so an unexpected write shows up in the
// buffer and not just in the result code.
constexpr const char* ONNX = "libaiengine_plugin_onnx.so";
const std::string kSuite = ONNX_TESTDATA_DIR "/node/";

// Element i holds first + step * i, so a step of 0 gives a constant fill. A failed creation comes
// back as null, which callers must check before using the buffer.
std::shared_ptr<INeuralNetworkBuffer> Floats(uint32_t count, float first, float step) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, 1, 1, count, DATA_TYPE_FLOAT32, buffer);
    if (buffer != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            const float v = first + step * static_cast<float>(i);
            std::memcpy(static_cast<char*>(buffer->Data()) + 4 * i, &v, 4);
        }
    }
    return buffer;
}

float At(const ITensor& t, size_t i) {
    float v;
    std::memcpy(&v, static_cast<const char*>(t.Data()) + 4 * i, 4);
    return v;
}

// The description made along the way is dropped, so calls built with this helper send tensors
// without one. A test that needs it calls the tensor utility itself.
std::vector<std::shared_ptr<ITensor>> Tensors(
    const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers) {
    std::string description;
    return GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(buffers, description);
}

class OnnxRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Floats(1, 0, 0);  // the heap opens its device once per process
        runtimeDir_ = tmp_.Path() + "/run";
        models_ = tmp_.Path() + "/models";
        fs::create_directories(runtimeDir_);
        fs::create_directories(models_);
        fs::copy_file(kSuite + "test_sub/model.onnx", models_ + "/sub.onnx");
        fs::copy_file(kSuite + "test_reduce_sum_default_axes_keepdims_example/model.onnx",
                      models_ + "/reduce_sum.onnx");
        // This model lies beside the models directory, not in it. The link below and the
        // "../outside.onnx" case both lead to it, so those refusals concern where the file is and
        // not a missing file.
        fs::copy_file(kSuite + "test_abs/model.onnx", tmp_.Path() + "/outside.onnx");
        fs::create_symlink(tmp_.Path() + "/outside.onnx", models_ + "/escape.onnx");
        std::ofstream(models_ + "/junk.onnx") << "no model";
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        ASSERT_TRUE(server_.Start(runtimeDir_, ONNX_PLUGIN_DIR, {"--model-dir", models_}));
    }
    void TearDown() override { unsetenv("AIENGINE_RUNTIME_DIR"); }

    // Members are destroyed in reverse order, so the server object goes before the directory it
    // was started on.
    TempDir tmp_;
    std::string runtimeDir_;
    std::string models_;
    ServerProcess server_;
};

TEST_F(OnnxRoadTest, RefusedModelsFailInitWithTheEngineResult) {
    FdLeakCheck leaks;
    // sub.onnx loads on both the default and "opencv", and reduce_sum.onnx on the default, which
    // ties the refusals of these two files to the chosen runtime and not to the file.
    const struct {
        std::string model;
        const char* runtime;  // null: the default
        int result;
    } cases[] = {
        {"junk.onnx", nullptr, aiengine::SERVER_E_ENGINE_FAILED},
        {"missing.onnx", nullptr, aiengine::SERVER_E_ENGINE_FAILED},
        {"escape.onnx", nullptr, aiengine::SERVER_E_ENGINE_FAILED},
        {"../outside.onnx", nullptr, aiengine::SERVER_E_ENGINE_FAILED},
        {".", nullptr, aiengine::SERVER_E_ENGINE_FAILED},
        {"sub.onnx", "tflite", aiengine::SERVER_E_ENGINE_FAILED},
        // ReduceSum of opset 13: ONNX Runtime, the default, runs it; this OpenCV does not.
        {"reduce_sum.onnx", "opencv", aiengine::SERVER_E_ENGINE_FAILED},
        {"reduce_sum.onnx", nullptr, 0},
        {"sub.onnx", "opencv", 0},
        {"sub.onnx", nullptr, 0},
    };
    for (const auto& c : cases) {
        // A fresh client for each case keeps a failed Init from influencing the next one.
        std::shared_ptr<IEngineService> client;
        CreateEngineClient("onnx", ONNX, client);
        ASSERT_NE(client, nullptr);
        Context config{{"model", c.model}};
        if (c.runtime != nullptr) {
            config.Set("runtime", c.runtime);
        }
        EXPECT_EQ(client->Init(config), c.result) << c.model << " " << (c.runtime ? c.runtime : "");
    }
}

TEST_F(OnnxRoadTest, RunsTheModelAndRefusedTensorsLeaveTheOutputsUntouched) {
    FdLeakCheck leaks;
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("onnx", ONNX, client);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Init(Context{{"model", "sub.onnx"}}), 0);
    // The values run from 10 to 69 here and from 0.5 to 15.25 in y. All of them and their
    // differences are exact in binary floating point, so the results can be compared with plain
    // equality; the last is 69 - 15.25 = 53.75.
    auto x = Floats(60, 10.0f, 1.0f);
    auto y = Floats(60, 0.5f, 0.25f);
    // No correct result can equal the marker: the differences start at 9.5 and grow by 0.75.
    auto z = Floats(60, -7.0f, 0.0f);
    // One float less than the model's 3 * 4 * 5 = 60 elements, used below once as an input and
    // once as an output.
    auto shortOne = Floats(59, -7.0f, 0.0f);
    ASSERT_TRUE(x && y && z && shortOne);

    struct Case {
        const char* what;
        std::vector<std::shared_ptr<INeuralNetworkBuffer>> inputs;
        std::vector<std::shared_ptr<INeuralNetworkBuffer>> outputs;
    };
    const std::vector<Case> refused = {
        {"one input", {x}, {z}},
        {"no output", {x, y}, {}},
        {"short input", {x, shortOne}, {z}},
        {"short output", {x, y}, {shortOne}},
    };
    for (const Case& c : refused) {
        Context out;
        EXPECT_EQ(client->Process(Context{}, Tensors(c.inputs), Tensors(c.outputs), out),
                  aiengine::SERVER_E_ENGINE_FAILED)
            << c.what;
        EXPECT_EQ(out.Size(), 0u) << c.what;
        // Both buffers are checked after every case, whichever role they had in it, so a partial
        // write is caught too.
        for (size_t i = 0; i < 60; ++i) {
            ASSERT_EQ(At(*z, i), -7.0f) << c.what;
        }
        for (size_t i = 0; i < 59; ++i) {
            ASSERT_EQ(At(*shortOne, i), -7.0f) << c.what;
        }
    }
    Context out;
    // The same client, without another Init, must still work after the four refusals.
    ASSERT_EQ(client->Process(Context{}, Tensors({x, y}), Tensors({z}), out), 0);
    for (size_t i = 0; i < 60; ++i) {
        ASSERT_EQ(At(*z, i), At(*x, i) - At(*y, i)) << i;
    }
    ASSERT_NE(out.Find("output.0.shape"), nullptr);
    // The buffer was created as 1x1x1x60, so this shape is not an echo of the buffer's own
    // dimensions.
    EXPECT_EQ(*out.Find("output.0.shape"), "3x4x5");
    ASSERT_NE(out.Find("output.0.dataType"), nullptr);
    EXPECT_EQ(*out.Find("output.0.dataType"), "1");
}

// "describe" travels with no tensors at all; a description the tensor utility made of the buffers
// is checked against the model, so an int32 buffer of the right size for a float32 input fails.
TEST_F(OnnxRoadTest, DescribesTheModelAndChecksTheBuffersDescriptions) {
    FdLeakCheck leaks;
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("onnx", ONNX, client);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Init(Context{{"model", "sub.onnx"}}), 0);
    Context described;
    ASSERT_EQ(client->Process(Context{{"describe", ""}}, {}, {}, described), 0);
    // The byte count follows from the shape: 3 * 4 * 5 elements of 4 bytes are 240.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"inputs", "2"},
                                                          {"outputs", "1"},
                                                          {"input.1.name", "y"},
                                                          {"input.1.shape", "3x4x5"},
                                                          {"input.1.dataType", "1"},
                                                          {"output.0.bytes", "240"}}) {
        ASSERT_NE(described.Find(key), nullptr) << key;
        EXPECT_EQ(*described.Find(key), value) << key;
    }

    auto z = Floats(60, -7.0f, 0.0f);
    std::shared_ptr<INeuralNetworkBuffer> x;
    VUNA_CreateNeuralNetworkBuffer(1, 3, 4, 5, DATA_TYPE_FLOAT32, x);
    std::shared_ptr<INeuralNetworkBuffer> ints;
    VUNA_CreateNeuralNetworkBuffer(3, 4, 5, 1, DATA_TYPE_INT32, ints);
    std::shared_ptr<INeuralNetworkBuffer> floats;
    VUNA_CreateNeuralNetworkBuffer(3, 4, 5, 1, DATA_TYPE_FLOAT32, floats);
    ASSERT_TRUE(x && z && ints && floats);
    const float one = 1.0f;
    // Only element 0 of x is given a value, which is why only element 0 of the output is compared
    // below.
    std::memcpy(x->Data(), &one, sizeof(one));
    std::memset(floats->Data(), 0, floats->Size());
    // The refused case must come first: it expects the marker still in z, which the successful
    // case overwrites.
    const std::pair<std::shared_ptr<INeuralNetworkBuffer>, int> cases[] = {
        {ints, aiengine::SERVER_E_ENGINE_FAILED}, {floats, 0}};
    for (const auto& [y, result] : cases) {
        std::string description;
        // The description covers x and y in the order they are passed, and travels in the context
        // beside the tensors.
        const auto inputs = GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({x, y}, description);
        Context out;
        EXPECT_EQ(client->Process(Context{{"inputDescription", description}}, inputs, Tensors({z}), out),
                  result);
        // On success 1 - 0 = 1 replaces the marker; after a refusal -7 must remain.
        EXPECT_EQ(At(*z, 0), result == 0 ? 1.0f : -7.0f);
    }
}

}  // namespace
}  // namespace vuna::test
