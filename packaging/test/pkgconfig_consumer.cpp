// Built with nothing but `pkg-config --cflags --libs vuna-engine-client`: one echo round trip
// against the installed server. Exit status 0 only when it came back unchanged.
#include <engine_service.h>

#include <cstdio>
#include <memory>

int main() {
    std::shared_ptr<vuna::IEngineService> client;
    vuna::CreateEngineClient("echo", "libaiengine_plugin_echo.so", client);
    if (!client || client->Init(vuna::Context{}) != 0) {
        std::fprintf(stderr, "consumer: no echo service\n");
        return 1;
    }
    vuna::Context out;
    const int status = client->Process(vuna::Context{{"from", "pkg-config"}}, {}, {}, out);
    const std::string* value = out.Find("from");
    const bool ok = status == 0 && value != nullptr && *value == "pkg-config" && client->Deinit() == 0;
    std::printf("consumer: echo %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
