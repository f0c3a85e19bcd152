// A client run by the end-to-end tests under another uid: creates an echo client, initialises it
// and prints the result of Init on standard output.
#include <cstdio>
#include <memory>

#include "engine_service.h"

int main() {
    std::shared_ptr<vuna::IEngineService> client;
    vuna::CreateEngineClient("echo", "libaiengine_plugin_echo.so", client);
    if (client == nullptr) {
        return 1;
    }
    std::printf("%d\n", client->Init({}));
    return 0;
}
