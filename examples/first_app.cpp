// first_app: one 2x2 image through the "rgb_to_gray" engine of a running aiengine_server.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai_infra_log.h"    // AI_Log_SetSink: where the library's log lines go
#include "engine_result.h"   // EngineResultName, EngineResultText
#include "engine_service.h"  // Context, IEngineService, CreateEngineClient
#include "engine_tensor.h"   // VUNA_CreateImageBuffer
#include "vuna_version.h"    // VUNA_VERSION_STRING

// The library's first error line says why a call failed; its other lines are not shown
// (AI_LOG=stderr shows every line instead).
static std::string firstError;
static void KeepFirstError(int level, const char*, const char* line, void*) {
    if (level == AI_LOG_LEVEL_ERROR && firstError.empty()) {
        const char* text = std::strstr(line, "): ");  // after "file function(line): "
        firstError = text != nullptr ? text + 3 : line;
    }
}

int main() {
    std::printf("vuna engine client %s\n", VUNA_VERSION_STRING);
    if (std::getenv("AI_LOG") == nullptr) {
        AI_Log_SetSink(&KeepFirstError, nullptr);
    }
    std::shared_ptr<vuna::IImageBuffer> rgb, gray;
    vuna::VUNA_CreateImageBuffer(1, 2, 2, vuna::IMAGE_FORMAT_RGB888, 0, 0, rgb);
    vuna::VUNA_CreateImageBuffer(1, 2, 2, vuna::IMAGE_FORMAT_GRAY8, 0, 0, gray);
    std::shared_ptr<vuna::IEngineService> client;
    vuna::CreateEngineClient("rgb_to_gray", "libaiengine_plugin_image.so", client);
    if (!rgb || !gray || !client) {
        return 1;
    }
    std::memset(rgb->Data(), 200, rgb->Size());  // four light grey RGB pixels
    vuna::Context out;
    int result = client->Init({});
    if (result == 0) {
        result = client->Process({}, {rgb}, {gray}, out);
    }
    client.reset();                    // releases the service (its lines are kept too)
    AI_Log_SetSink(nullptr, nullptr);  // returns once no line is being kept any more
    std::printf("result %d %s: %s\n", result, vuna::EngineResultName(result), vuna::EngineResultText(result));
    if (result == 0) {
        std::printf("gray pixel 0 = %u, pixels = %s\n", static_cast<uint8_t*>(gray->Data())[0],
                    out.Find("pixels") != nullptr ? out.Find("pixels")->c_str() : "?");
    } else if (result == vuna::ENGINE_E_SERVER_ENGINE_FAILED) {
        std::printf("the engine refused the call: the server's log names the tensor and the reason\n");
    } else if (!firstError.empty()) {
        std::printf("cause: %s\n", firstError.c_str());
    }
    return result == 0 ? 0 : 1;
}
