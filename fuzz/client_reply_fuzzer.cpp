// The client's reply handling: a fresh engine client per input, from a copy of the client library
// that stands beside a scripted transport (fuzz/client/fuzz_transport.cpp), runs the commands byte
// 0 selects (bit 0 RegisterListener, bit 1 Init, bit 2 Process with one input and one output
// tensor, bit 3 Deinit, bit 4 a second Process); the transport answers each from the rest of the
// input (handle count, sizes, file contents, status), and the client's destructor sends RELEASE.
// Every result is 0, 1 or the status the transport returned; entries of the output Context that
// no reply mentions survive; no descriptor is left open once the client is gone.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai_infra_log.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_kinds.h"
#include "fuzz_fail.h"
#include "open_fds.h"

namespace {

using vuna::Context;
using vuna::IEngineService;

using CreateClientFunc = void(const std::string&, const std::string&, std::shared_ptr<IEngineService>&);
using CreateBufferFunc = void(uint32_t, uint32_t, uint32_t, uint32_t, vuna::DataType,
                              std::shared_ptr<vuna::INeuralNetworkBuffer>&);
using SetScriptFunc = void(const uint8_t*, size_t);
using LastStatusFunc = int();

using vuna::fuzz::Fail;

template <typename F>
F* Find(const std::string& library, const char* name) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (symbol == nullptr) {
        Fail("the client copy or the scripted transport is missing");
    }
    return reinterpret_cast<F*>(symbol);
}

struct Road {
    CreateClientFunc* create =
        Find<CreateClientFunc>(VUNA_FUZZ_CLIENT_ROOT "/libvuna_engine_client.so", "CreateEngineClient");
    SetScriptFunc* setScript =
        Find<SetScriptFunc>(VUNA_FUZZ_CLIENT_ROOT "/libai_hidl_request_client.so", "FuzzTransport_SetScript");
    LastStatusFunc* lastStatus = Find<LastStatusFunc>(VUNA_FUZZ_CLIENT_ROOT "/libai_hidl_request_client.so",
                                                      "FuzzTransport_LastStatus");
    std::vector<std::shared_ptr<vuna::ITensor>> inputs;
    std::vector<std::shared_ptr<vuna::ITensor>> outputs;
    Road() {
        auto* buffer = Find<CreateBufferFunc>(VUNA_FUZZ_CLIENT_ROOT "/libvuna_engine_client.so",
                                              "VUNA_CreateNeuralNetworkBuffer");
        std::shared_ptr<vuna::INeuralNetworkBuffer> in, out;
        buffer(1, 1, 4, 4, vuna::DATA_TYPE_UINT8, in);
        buffer(1, 1, 2, 2, vuna::DATA_TYPE_UINT8, out);
        if (in == nullptr || out == nullptr) {
            Fail("no tensors");
        }
        inputs = {in};
        outputs = {out};
    }
};

void CheckResult(int result, const Road& road) {
    if (result != 0 && result != 1 && result != road.lastStatus()) {
        Fail("a result that is neither 0, 1 nor the transport's status");
    }
}

void RunProcess(IEngineService& client, const Road& road) {
    Context output{{"keep", "me"}};
    CheckResult(client.Process(Context{{"k", "v"}}, road.inputs, road.outputs, output), road);
    const std::string* kept = output.Find("keep");
    if (kept == nullptr) {
        Fail("an output entry disappeared");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Road road;
    if (size == 0) {
        return 0;
    }
    const uint8_t ops = data[0];
    const size_t fdsBefore = vuna::test::OpenFdCount();
    road.setScript(data + 1, size - 1);
    {
        std::shared_ptr<IEngineService> client;
        road.create("echo", "libaiengine_plugin_echo.so", client);
        if (client == nullptr) {
            Fail("no client");
        }
        if ((ops & 1) != 0) {
            CheckResult(client->RegisterListener(nullptr), road);
        }
        if ((ops & 2) != 0) {
            CheckResult(client->Init(Context{{"cfg", "1"}}), road);
        }
        for (int bit : {4, 16}) {
            if ((ops & bit) != 0) {
                RunProcess(*client, road);
            }
        }
        if ((ops & 8) != 0) {
            CheckResult(client->Deinit(), road);
        }
    }
    if (vuna::test::OpenFdCount() != fdsBefore) {
        Fail("descriptors left open after the client was destroyed");
    }
    return 0;
}
