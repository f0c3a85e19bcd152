// The vision engine's process call (server/plugins/vision), in-process through its plugin table:
// "resize" or "cvt_color" with fuzzed descriptions in inPara and tensors of fuzzed sizes, each in
// a heap block of exactly its size (so that a read or write past a tensor is a sanitizer report).
// A refused call must leave the output untouched and the input is never written; OpenCV must never
// fail a call the engine accepted; the same call again must give the same result and output bytes.
//
// Input layout: kind (bit 0: cvt_color), interpolation (b % 3), description mode (bit 0: raw
// bytes follow instead of records); per image of input and output: batch (1 + b % 2), height
// (1 + b % 24), width (1 + b % 24), format (b % 10), size lie (b % 4 == 0: the signed byte / 4 is
// added to the exact size); in raw mode two descriptions of length byte + bytes; the rest fills the input.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aiengine_plugin.h"
#include "fuzz_fail.h"
#include "fuzz_input.h"

namespace {

using vuna::fuzz::Fail;
using vuna::fuzz::FuzzInput;

const AiePluginApi* Api() {
    static const AiePluginApi* api = [] {
        void* handle = dlopen(VUNA_FUZZ_VISION_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        auto getApi = handle != nullptr
                          ? reinterpret_cast<AiePluginGetApiFunc>(dlsym(handle, AIENGINE_PLUGIN_ENTRY))
                          : nullptr;
        if (getApi == nullptr) {
            Fail("the vision plugin does not load");
        }
        return getApi();
    }();
    return api;
}

// The bytes of an image, as the tensor utility sizes it (whole bytes for every format here).
uint64_t ImageBytes(uint32_t batch, uint32_t height, uint32_t width, uint32_t format) {
    static const uint32_t HALF_BYTES_PER_PIXEL[] = {3, 8, 2, 8, 4, 4, 8, 6, 6, 2};
    return uint64_t{batch} * height * width * HALF_BYTES_PER_PIXEL[format % 10] / 2;
}

std::string Word(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// One image's description, and the size its tensor gets.
std::string Described(FuzzInput& in, uint64_t& bytes) {
    const uint32_t batch = 1 + in.Byte() % 2;
    const uint32_t height = 1 + in.Byte() % 24;
    const uint32_t width = 1 + in.Byte() % 24;
    const uint32_t format = in.Byte() % 10;
    // Three in four sizes are exact; the rest off by up to 32 bytes either way.
    const uint8_t lie = in.Byte();
    const int adjust = lie % 4 == 0 ? static_cast<int8_t>(lie) / 4 : 0;
    const int64_t size = static_cast<int64_t>(ImageBytes(batch, height, width, format)) + adjust;
    bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    return Word(4) + Word(1) + Word(24) + Word(batch) + Word(height) + Word(width) + Word(format) + Word(0) +
           Word(0) + Word(123456);
}

std::string Raw(FuzzInput& in) {
    const std::vector<uint8_t> bytes = in.Bytes(in.Byte());
    return std::string(bytes.begin(), bytes.end());
}

struct Outcome {
    int result;
    std::vector<uint8_t> output;
};

Outcome Run(void* engine, const std::string& inDescription, const std::string& outDescription,
            const std::vector<uint8_t>& input, size_t outputSize) {
    const std::string keys[] = {"inputDescription", "outputDescription"};
    const AieKeyValue entries[] = {
        {keys[0].data(), static_cast<uint32_t>(keys[0].size()), inDescription.data(),
         static_cast<uint32_t>(inDescription.size())},
        {keys[1].data(), static_cast<uint32_t>(keys[1].size()), outDescription.data(),
         static_cast<uint32_t>(outDescription.size())},
    };
    const AieKeyValues list{entries, 2};
    // Blocks of exactly the tensors' sizes; the output starts as a pattern the engine must overwrite
    // or leave.
    std::vector<uint8_t> in(input);
    std::vector<uint8_t> out(outputSize, 0xA5);
    const AieTensorView inView{in.empty() ? nullptr : in.data(), in.size()};
    const AieTensorView outView{out.empty() ? nullptr : out.data(), out.size()};
    AieOutput sink{nullptr, [](void*, const char*, uint32_t, const char*, uint32_t) { return 0; }};
    const int result = Api()->process(engine, &list, &inView, 1, &outView, 1, &sink);
    if (in != input) {
        Fail("the engine wrote into its input");
    }
    if (result != 0 && out != std::vector<uint8_t>(outputSize, 0xA5)) {
        Fail("a refused call wrote into the output");
    }
    // 0, or 3 to 5 for what does not fit, 8 for memory. 10 would be OpenCV refusing what the engine
    // let through: its checks must come first.
    if (result == 10) {
        Fail("OpenCV failed a call the engine accepted");
    }
    if (result != 0 && result != 3 && result != 4 && result != 5 && result != 8) {
        Fail("a result the plugin does not give");
    }
    return {result, out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const bool convert = (in.Byte() & 1u) != 0;
    static const char* const INTERPOLATIONS[] = {"nearest", "linear", "area"};
    const std::string interpolation = INTERPOLATIONS[in.Byte() % 3];
    const bool raw = (in.Byte() & 1u) != 0;
    uint64_t inBytes = 0;
    uint64_t outBytes = 0;
    std::string inDescription = Described(in, inBytes);
    std::string outDescription = Described(in, outBytes);
    if (raw) {
        inDescription = Raw(in);
        outDescription = Raw(in);
    }
    std::vector<uint8_t> input = in.Rest();
    input.resize(inBytes, 0x3C);

    const std::string type = convert ? "cvt_color" : "resize";
    void* engine = Api()->create(type.data(), static_cast<uint32_t>(type.size()), nullptr, nullptr);
    if (engine == nullptr) {
        Fail("the engine was not created");
    }
    const std::string key = "interpolation";
    const AieKeyValue entry{key.data(), static_cast<uint32_t>(key.size()), interpolation.data(),
                            static_cast<uint32_t>(interpolation.size())};
    const AieKeyValues config{&entry, 1};
    if (Api()->init(engine, &config) != 0) {
        Fail("a valid configuration was refused");
    }
    const Outcome first = Run(engine, inDescription, outDescription, input, outBytes);
    const Outcome second = Run(engine, inDescription, outDescription, input, outBytes);
    if (first.result != second.result || first.output != second.output) {
        Fail("the same call gave another result");
    }
    Api()->deinit(engine);
    Api()->destroy(engine);
    return 0;
}
