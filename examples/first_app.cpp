// first_app: one 2x2 image through the "rgb_to_gray" engine of a running aiengine_server.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine_result.h"   // EngineResultName, EngineResultText
#include "engine_service.h"  // Context, IEngineService, CreateEngineClient
#include "engine_tensor.h"   // VUNA_CreateImageBuffer
#include "vuna_version.h"    // VUNA_VERSION_STRING

int main() {
    std::printf("vuna engine client %s\n", VUNA_VERSION_STRING);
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
    std::printf("result %d %s: %s\n", result, vuna::EngineResultName(result), vuna::EngineResultText(result));
    if (result == 0) {
        std::printf("gray pixel 0 = %u, pixels = %s\n", static_cast<uint8_t*>(gray->Data())[0],
                    out.Find("pixels") != nullptr ? out.Find("pixels")->c_str() : "?");
    }
    return result == 0 ? 0 : 1;
}
