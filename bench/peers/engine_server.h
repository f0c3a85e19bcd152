/*
 * The reference aiengine_server of our own cases, run from the build beside the benchmark
 * (bin/aiengine_server, lib/aiengine/plugins) with a private runtime directory, through the tests'
 * one server launcher; it dies with the thread that started it. While it runs,
 * AIENGINE_RUNTIME_DIR names that directory, so every engine client made afterwards reaches it.
 */
#ifndef VUNA_BENCH_PEERS_ENGINE_SERVER_H
#define VUNA_BENCH_PEERS_ENGINE_SERVER_H

#include <memory>
#include <string>

#include "support/server_process.h"

namespace vuna::bench::peers {

class EngineServer {
public:
    EngineServer() = default;
    ~EngineServer() { Stop(); }
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    // Empty on success, otherwise why the server could not be started.
    std::string Start();
    void Stop();

private:
    std::unique_ptr<test::ServerProcess> server_;
    std::string runtimeDir_;
};

}  // namespace vuna::bench::peers

#endif
