/*
 * vuna_demo: drives the three sample engines of a running aiengine_server through the engine
 * client library, as an application would.
 *
 *   image  "rgb_to_gray" (libaiengine_plugin_image.so): RGB888 image in, GRAY8 image out;
 *   nn     "scale_add"   (libaiengine_plugin_nn.so):    float32 4-D tensor in, out = in * scale + bias;
 *   echo   "echo"        (libaiengine_plugin_echo.so):  parameters back, and one listener event.
 *
 * Every output value the server wrote is read back at the buffers' Data() and compared with what
 * the engine must compute. The server is found through AIENGINE_RUNTIME_DIR (read by the
 * transport; default /run/aiengine). Exit status 0 only when every command and check succeeded.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "demo_listener.h"
#include "demo_log.h"
#include "demo_report.h"
#include "engine_result.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "rpc_request.h"
#include "vuna_version.h"

namespace demo {
namespace {

using vuna::Context;
using vuna::IEngineService;
using TensorList = std::vector<std::shared_ptr<vuna::ITensor>>;

constexpr int32_t IMAGE_HEIGHT = 48;
constexpr int32_t IMAGE_WIDTH = 64;
constexpr uint32_t NN_DIMS[4] = {1, 3, 16, 16};
constexpr int PROCESS_REPEAT = 100;
// The size of a description of one tensor: two items of a 4-byte length each, the count, one
// record (24 bytes for an image, 20 for a network buffer), and the 4-byte tail.
constexpr size_t IMAGE_DESCRIPTION_SIZE = 4 + 4 + 4 + 24 + 4;
constexpr size_t NN_DESCRIPTION_SIZE = 4 + 4 + 4 + 20 + 4;

// A client for one engine, or null (reported) when none could be made.
std::shared_ptr<IEngineService> MakeClient(DemoReport& report, const std::string& engine,
                                           const std::string& serviceType, const std::string& plugin) {
    std::shared_ptr<IEngineService> client;
    report.Time(engine, "CreateEngineClient", [&] {
        vuna::CreateEngineClient(serviceType, plugin, client);
        return client ? 0 : 1;
    });
    return client;
}

// Drops the last reference, which releases the service in the server.
void Release(DemoReport& report, const std::string& engine, std::shared_ptr<IEngineService>& client) {
    report.Time(engine, "release (destructor)", [&] {
        client.reset();
        return 0;
    });
}

bool CheckEntry(DemoReport& report, const std::string& engine, const Context& out, const std::string& key,
                const std::string& expected) {
    const std::string* value = out.Find(key);
    return report.Check(engine, "outPara \"" + key + "\" = " + expected,
                        value != nullptr && *value == expected,
                        value == nullptr ? "missing" : "got \"" + *value + "\"");
}

// --- image: rgb_to_gray ---------------------------------------------------------------------------

void FillRgb(vuna::IImageBuffer& rgb) {
    auto* bytes = static_cast<uint8_t*>(rgb.Data());
    uint32_t state = 12345;
    for (uint32_t i = 0; i < rgb.Size(); ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(state >> 16);
    }
}

// The index of the first grey pixel that differs from the formula, or -1.
long FirstWrongGrayPixel(const vuna::IImageBuffer& rgb, const vuna::IImageBuffer& gray) {
    const auto* in = static_cast<const uint8_t*>(rgb.Data());
    const auto* out = static_cast<const uint8_t*>(gray.Data());
    for (uint32_t i = 0; i < gray.Size(); ++i) {
        const uint8_t* p = in + 3u * i;
        if (out[i] != static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Describes `buffer` with the tensor utility and returns the tensor list for Process.
TensorList DescribeImage(DemoReport& report, const std::shared_ptr<vuna::IImageBuffer>& buffer,
                         const char* what) {
    std::string description;
    TensorList tensors = vuna::GetTensorUtilForClient()->ConvertImageBuffers({buffer}, description);
    report.Check("image", std::string("describe ") + what,
                 tensors.size() == 1 && tensors[0].get() == buffer.get() &&
                     description.size() == IMAGE_DESCRIPTION_SIZE,
                 std::to_string(tensors.size()) + " tensors, description of " +
                     std::to_string(description.size()) + " bytes");
    return tensors;
}

void RunImage(DemoReport& report) {
    const std::string engine = "image";
    std::shared_ptr<vuna::IImageBuffer> rgb;
    std::shared_ptr<vuna::IImageBuffer> gray;
    vuna::VUNA_CreateImageBuffer(1, IMAGE_HEIGHT, IMAGE_WIDTH, vuna::IMAGE_FORMAT_RGB888, 0, 0, rgb);
    vuna::VUNA_CreateImageBuffer(1, IMAGE_HEIGHT, IMAGE_WIDTH, vuna::IMAGE_FORMAT_GRAY8, 0, 0, gray);
    if (!report.Check(engine, "create RGB888 and GRAY8 image buffers", rgb && gray)) {
        return;
    }
    FillRgb(*rgb);
    std::memset(gray->Data(), 0xEE, gray->Size());
    TensorList inputs = DescribeImage(report, rgb, "RGB888 input");
    TensorList outputs = DescribeImage(report, gray, "GRAY8 output");

    std::shared_ptr<IEngineService> client =
        MakeClient(report, engine, "rgb_to_gray", "libaiengine_plugin_image.so");
    if (!client || report.Time(engine, "Init", [&] { return client->Init(Context{}); }) != 0) {
        return;
    }
    Context out;
    if (report.Time(engine, "Process", [&] { return client->Process(Context{}, inputs, outputs, out); }) ==
        0) {
        long wrong = FirstWrongGrayPixel(*rgb, *gray);
        report.Check(engine, "all " + std::to_string(gray->Size()) + " grey pixels written at Data()",
                     wrong < 0, "pixel " + std::to_string(wrong) + " differs");
        CheckEntry(report, engine, out, "pixels", std::to_string(IMAGE_HEIGHT * IMAGE_WIDTH));
    }
    report.TimeRepeated(engine, "Process (repeated)", PROCESS_REPEAT,
                        [&] { return client->Process(Context{}, inputs, outputs, out); });
    report.Time(engine, "Deinit", [&] { return client->Deinit(); });
    Release(report, engine, client);
}

// --- nn: scale_add ----------------------------------------------------------------------------------

// Quarter steps in [-100, 100): every value, product and sum of the demo is exact in float, so the
// server's results can be compared bit for bit.
float InputValue(uint32_t i) {
    return static_cast<float>(static_cast<int>(i % 800u) - 400) * 0.25f;
}

std::vector<float> ReadFloats(const vuna::ITensor& tensor) {
    std::vector<float> values(tensor.Size() / sizeof(float));
    std::memcpy(values.data(), tensor.Data(), values.size() * sizeof(float));
    return values;
}

// The index of the first output element that is not input * scale + bias, or -1.
long FirstWrongElement(const vuna::ITensor& in, const vuna::ITensor& out, float scale, float bias) {
    std::vector<float> x = ReadFloats(in);
    std::vector<float> y = ReadFloats(out);
    for (size_t i = 0; i < x.size(); ++i) {
        if (i >= y.size() || y[i] != x[i] * scale + bias) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

TensorList DescribeNn(DemoReport& report, const std::shared_ptr<vuna::INeuralNetworkBuffer>& buffer,
                      const char* what) {
    std::string description;
    TensorList tensors = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers({buffer}, description);
    report.Check(
        "nn", std::string("describe ") + what,
        tensors.size() == 1 && tensors[0].get() == buffer.get() && description.size() == NN_DESCRIPTION_SIZE,
        std::to_string(tensors.size()) + " tensors, description of " + std::to_string(description.size()) +
            " bytes");
    return tensors;
}

std::string Decimal(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// One Process call with `input`, checked against `scale` and `bias`.
void ProcessAndCheck(DemoReport& report, IEngineService& client, const Context& input, const char* label,
                     const TensorList& inputs, const TensorList& outputs, float scale, float bias) {
    std::vector<float> sentinel(outputs[0]->Size() / sizeof(float), -999.0f);
    std::memcpy(outputs[0]->Data(), sentinel.data(), sentinel.size() * sizeof(float));
    Context out;
    if (report.Time("nn", label, [&] { return client.Process(input, inputs, outputs, out); }) != 0) {
        return;
    }
    long wrong = FirstWrongElement(*inputs[0], *outputs[0], scale, bias);
    report.Check("nn",
                 "all " + std::to_string(sentinel.size()) + " elements = in * " + Decimal(scale) + " + " +
                     Decimal(bias),
                 wrong < 0, "element " + std::to_string(wrong) + " differs");
    CheckEntry(report, "nn", out, "elements", std::to_string(sentinel.size()));
}

void RunNn(DemoReport& report) {
    const std::string engine = "nn";
    std::shared_ptr<vuna::INeuralNetworkBuffer> in;
    std::shared_ptr<vuna::INeuralNetworkBuffer> out;
    vuna::VUNA_CreateNeuralNetworkBuffer(NN_DIMS[0], NN_DIMS[1], NN_DIMS[2], NN_DIMS[3],
                                         vuna::DATA_TYPE_FLOAT32, in);
    vuna::VUNA_CreateNeuralNetworkBufferWithDims({NN_DIMS[0], NN_DIMS[1], NN_DIMS[2], NN_DIMS[3]},
                                                 vuna::DATA_TYPE_FLOAT32, out);
    if (!report.Check(engine, "create two float32 1x3x16x16 buffers", in && out)) {
        return;
    }
    std::vector<float> values(in->Size() / sizeof(float));
    for (uint32_t i = 0; i < values.size(); ++i) {
        values[i] = InputValue(i);
    }
    std::memcpy(in->Data(), values.data(), values.size() * sizeof(float));
    TensorList inputs = DescribeNn(report, in, "input");
    TensorList outputs = DescribeNn(report, out, "output");

    std::shared_ptr<IEngineService> client =
        MakeClient(report, engine, "scale_add", "libaiengine_plugin_nn.so");
    Context config{{"scale", "0.5"}, {"bias", "1.25"}};
    if (!client || report.Time(engine, "Init", [&] { return client->Init(config); }) != 0) {
        return;
    }
    ProcessAndCheck(report, *client, Context{}, "Process", inputs, outputs, 0.5f, 1.25f);
    ProcessAndCheck(report, *client, Context{{"scale", "-2"}}, "Process (scale -2)", inputs, outputs, -2.0f,
                    1.25f);
    Context ignored;
    report.TimeRepeated(engine, "Process (repeated)", PROCESS_REPEAT,
                        [&] { return client->Process(Context{}, inputs, outputs, ignored); });
    report.Time(engine, "Deinit", [&] { return client->Deinit(); });
    report.Time(
        engine, "Process after Deinit", [&] { return client->Process(Context{}, inputs, outputs, ignored); },
        vuna::ENGINE_E_SERVER_NOT_INITIALISED);
    Release(report, engine, client);
}

// --- echo: parameters and a listener event ----------------------------------------------------------

void RunEcho(DemoReport& report) {
    const std::string engine = "echo";
    std::shared_ptr<IEngineService> client = MakeClient(report, engine, "echo", "libaiengine_plugin_echo.so");
    if (!client) {
        return;
    }
    auto listener = std::make_shared<DemoListener>();
    if (report.Time(engine, "RegisterListener", [&] { return client->RegisterListener(listener); }) != 0 ||
        report.Time(engine, "Init", [&] { return client->Init(Context{}); }) != 0) {
        return;
    }
    Context input{{"emitEvent", "demo-event"}, {"frame", "1"}};
    Context out{{"kept", "yes"}};
    if (report.Time(engine, "Process (emitEvent)", [&] { return client->Process(input, {}, {}, out); }) ==
        0) {
        CheckEntry(report, engine, out, "emitEvent", "demo-event");
        CheckEntry(report, engine, out, "frame", "1");
        CheckEntry(report, engine, out, "kept", "yes");
        std::vector<DemoEvent> events = listener->WaitFor(1, std::chrono::seconds(5));
        bool ok = events.size() == 1 && events[0].serviceId != 0 &&
                  events[0].event == Context{{"event", "demo-event"}};
        report.Check(engine, "listener received {\"event\": \"demo-event\"}", ok,
                     std::to_string(events.size()) + " events");
    }
    report.Time(engine, "Deinit", [&] { return client->Deinit(); });
    Release(report, engine, client);
}

}  // namespace
}  // namespace demo

// vuna_demo [--log FILE]: with --log, the library's log lines are written to FILE.
int main(int argc, char** argv) {
    const char* logPath = argc == 3 && std::strcmp(argv[1], "--log") == 0 ? argv[2] : nullptr;
    if (argc != 1 && logPath == nullptr) {
        std::cerr << "usage: vuna_demo [--log FILE]\n";
        return EXIT_FAILURE;
    }
    const char* runtimeDir = std::getenv("AIENGINE_RUNTIME_DIR");
    std::cout << "vuna demo " << VUNA_VERSION_STRING << ": aiengine_server in "
              << (runtimeDir != nullptr ? runtimeDir : "/run/aiengine") << "\n";
    demo::DemoLog log(logPath);
    demo::DemoReport report;
    demo::RunImage(report);
    demo::RunNn(report);
    demo::RunEcho(report);
    report.Print(std::cout);
    std::cout << "library log: " << log.Lines() << " lines, " << log.Errors() << " errors"
              << (logPath != nullptr ? std::string(", in ") + logPath : std::string()) << "\n";
    if (!report.Succeeded() && !log.FirstError().empty()) {
        std::cout << "first library error: " << log.FirstError() << "\n";
    }
    return report.Succeeded() ? EXIT_SUCCESS : EXIT_FAILURE;
}
