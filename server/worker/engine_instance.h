/*
 * One service: a plugin engine, whether it is initialised, and whether its client registered a
 * listener (only then are its events forwarded). Destroying the instance de-initialises an
 * initialised engine and destroys it. Used by one connection thread only; events may be emitted
 * from any thread until the engine's destroy returns.
 */
#ifndef AIENGINE_ENGINE_INSTANCE_H
#define AIENGINE_ENGINE_INSTANCE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aiengine_plugin.h"
#include "connection_channel.h"
#include "engine_service.h"
#include "plugin_call.h"
#include "server_status.h"

namespace aiengine {

class EngineInstance {
public:
    // A new engine of `serviceType`, or null (logged) when the plugin has none.
    static std::unique_ptr<EngineInstance> Create(uint64_t id, const AiePluginApi* api,
                                                  const std::string& serviceType,
                                                  std::shared_ptr<ConnectionChannel> channel);
    ~EngineInstance();
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;

    uint64_t Id() const { return id_; }
    bool Initialised() const { return initialised_; }
    void SetListening() { listening_.store(true); }

    ServerStatus Init(const vuna::Context& config);
    // Runs the engine on mapped views; its output entries are merged into `output`, whose encoding
    // may not exceed maxOutputBytes.
    ServerStatus Process(const vuna::Context& input, const std::vector<AieTensorView>& inputs,
                         const std::vector<AieTensorView>& outputs, uint32_t maxOutputBytes,
                         vuna::Context& output);
    ServerStatus Deinit();

    // The host table's `cancelled` for the engine whose emit context is `emitContext` (the
    // instance): 1 once the server stops, the connection's client has gone, or it cancelled the
    // running call.
    static int Cancelled(void* emitContext);

private:
    EngineInstance(uint64_t id, const AiePluginApi* api, std::shared_ptr<ConnectionChannel> channel);
    static int Emit(void* self, const AieKeyValues* event);

    const uint64_t id_;
    ServerStatus Outcome(const char* command, int result) const;
    // Runs the plugin entry `entry` of `command`: its failure, or an exception it lets out, is
    // logged and gives SERVER_E_ENGINE_FAILED.
    template <typename Entry>
    ServerStatus Call(const char* command, Entry entry) const;
    void LogThrew(const char* command, const PluginThrew& threw) const;

    const AiePluginApi* api_;
    std::string serviceType_;
    std::shared_ptr<ConnectionChannel> channel_;
    void* engine_ = nullptr;
    bool initialised_ = false;
    std::atomic<bool> listening_{false};
};

}  // namespace aiengine

#endif
