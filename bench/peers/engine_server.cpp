#include "engine_server.h"

#include <unistd.h>

#include <cstdlib>

namespace vuna::bench::peers {
namespace {

constexpr auto START_LIMIT = std::chrono::seconds(20);

}  // namespace

std::string EngineServer::Start() {
    Stop();
    const std::string dir = ExecutableDir();
    const std::string pluginDir = dir + "/../lib/aiengine/plugins";
    for (const char* plugin : {"/libaiengine_plugin_echo.so", "/libaiengine_plugin_nn.so"}) {
        if (!PathExists(pluginDir + plugin)) {
            return "no " + pluginDir + plugin;
        }
    }
    char pattern[] = "/tmp/vuna_bench_peers_engine.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return "mkdtemp failed";
    }
    runtimeDir_ = pattern;
    const std::string socket = runtimeDir_ + "/aiengine_server.sock";
    std::string error =
        server_.Start({dir + "/aiengine_server", "--runtime-dir", runtimeDir_, "--plugin-dir", pluginDir});
    if (error.empty()) {
        error = server_.WaitForPath(socket, START_LIMIT);
    }
    if (error.empty()) {
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    }
    return error;
}

void EngineServer::Stop() {
    server_.Stop();
    if (!runtimeDir_.empty()) {
        // The server removes its socket on SIGTERM; after SIGKILL it is still there.
        unlink((runtimeDir_ + "/aiengine_server.sock").c_str());
        rmdir(runtimeDir_.c_str());
        runtimeDir_.clear();
    }
}

}  // namespace vuna::bench::peers
