/*
 * What the server offers its plugins through AieHostApi: log lines in the server's log, model
 * files resolved in the model directory under the same confinement as plugin names, and whether an
 * engine's running call is cancelled. One table per
 * loaded plugin, so that its log lines carry the plugin's name. Thread-safe once opened.
 */
#ifndef AIENGINE_PLUGIN_HOST_H
#define AIENGINE_PLUGIN_HOST_H

#include <memory>
#include <string>

#include "aiengine_plugin.h"
#include "confined_dir.h"

namespace aiengine {

class PluginHost {
public:
    explicit PluginHost(std::string modelDir) : models_(std::move(modelDir)) {}
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Resolves the model directory. When it is not a directory every model is refused (logged);
    // false only when `required` (the directory was named explicitly).
    bool Open(bool required);

    // A host table for the plugin `pluginName`; it refers to this host, which must outlive it.
    class Table {
    public:
        const AieHostApi* Api() const { return &api_; }

    private:
        friend class PluginHost;
        Table() = default;
        PluginHost* host_ = nullptr;
        std::string pluginName_;
        AieHostApi api_{};
    };
    std::unique_ptr<Table> MakeTable(const std::string& pluginName);

    // The model file `name`, as resolveModel resolves it; false (logged) when refused.
    bool ResolveModel(const std::string& name, std::string& resolved) const;

private:
    static void Log(void* context, int level, const char* message, uint32_t messageLength);
    static int Resolve(void* context, const char* name, uint32_t nameLength, char* path, uint32_t pathCapacity);
    static int Cancelled(void* context, void* emitContext);

    ConfinedDir models_;
};

}  // namespace aiengine

#endif
