/*
 * Launches aiengine_server in a fresh temporary directory and exports that directory to later
 * clients once the server has started, while Stop, which Start also runs first, ends the server
 * before it deletes the directory the server works in.
 */
#include "engine_server.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "child_process.h"

namespace vuna::bench::peers {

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
    // Recorded before the launch, so that Stop can delete the directory even when the server fails
    // to start.
    runtimeDir_ = pattern;
    server_ = std::make_unique<test::ServerProcess>(dir + "/aiengine_server");
    server_->DieWithParent();
    if (!server_->Start(runtimeDir_, pluginDir)) {
        server_.reset();
        return "aiengine_server exited or did not accept connections in " + runtimeDir_ + " within 10 s";
    }
    setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    return std::string();
}

void EngineServer::Stop() {
    if (server_ != nullptr) {
        static_cast<void>(server_->Stop());  // SIGTERM, then SIGKILL after 10 s
        server_.reset();
    }
    if (!runtimeDir_.empty()) {
        // The server removes its socket on SIGTERM; after SIGKILL it is still there.
        std::error_code ignored;
        // The error_code overload reports filesystem errors without throwing, which matters
        // because the destructor runs Stop.
        std::filesystem::remove_all(runtimeDir_, ignored);
        runtimeDir_.clear();
    }
}

}  // namespace vuna::bench::peers
